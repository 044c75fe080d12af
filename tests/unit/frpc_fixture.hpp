#pragma once
// Helpers for tests that run the stand-in frpc: a private folder, a free port,
// a configuration file with knobs, and waits with deadlines. The process
// listing helpers (CountProcesses, OpenFdCount) are Linux only.

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, for Asio
// winsock2.h first
#include <process.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frpc/manager.hpp"

namespace zarn::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
inline const std::string kFakeFrpc = ZARN_BINARY_DIR "/tests/support/fake_frpc/fake_frpc.exe";
#else
inline const std::string kFakeFrpc = ZARN_BINARY_DIR "/tests/support/fake_frpc/fake_frpc";
#endif

// A port nobody listens on right now (bound to 0 and released).
inline int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

inline long long ThisProcessId() {
#ifdef _WIN32
  return ::_getpid();
#else
  return ::getpid();
#endif
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// True while the process exists and is not a zombie.
inline bool ProcessAlive(long long pid) {
  if (pid <= 0) return false;
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
#else
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
#endif
}

// Ends a process the test left behind (cleanup after a failed expectation).
inline void KillProcess(long long pid) {
  if (pid <= 0) return;
#ifdef _WIN32
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

#ifndef _WIN32
// Live processes whose command line contains needle.
inline int CountProcesses(const std::string& needle) {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile(e.path() / "cmdline");
    for (auto& c : cmd) {
      if (c == '\0') c = ' ';
    }
    if (cmd.find(needle) != std::string::npos && ProcessAlive(std::stoll(name))) ++n;
  }
  return n;
}

inline int OpenFdCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

// A private folder with an frpc configuration for the stand-in.
class FrpcFiles {
 public:
  FrpcFiles() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("zarn-frpc-" + std::string(info->test_suite_name()) + "-" +
                                        info->name() + "-" + std::to_string(ThisProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = FreePort();
  }
  ~FrpcFiles() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& Dir() const { return dir_; }
  std::string Config() const { return (dir_ / "frpc.toml").string(); }
  std::string Log() const { return (dir_ / "data" / "zarn-client.log.frpc").string(); }
  std::string Record() const { return (dir_ / "record.txt").string(); }
  std::string AdminAddr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // A Manager's settings for the stand-in on these files (admin user "admin", password "pw").
  frpc::ManagerSettings Settings(frpc::Timing timing = {}, std::string bin = kFakeFrpc) const {
    frpc::ManagerSettings s;
    s.bin = std::move(bin);
    s.configPath = Config();
    s.outputPath = Log();
    s.admin = {AdminAddr(), "admin", "pw"};
    s.timing = timing;
    return s;
  }

  // Writes the configuration (console log without colours, admin API on Port())
  // and the stand-in's knob file beside it.
  void Write(const std::map<std::string, std::string>& knobs = {},
             const std::string& proxies = kTwoProxies) const {
    std::ostringstream c;
    c << "serverAddr = \"127.0.0.1\"\nserverPort = 7000\nloginFailExit = false\n\n"
      << "[auth]\nmethod = \"token\"\ntoken = \"secret\"\n\n"
      << "[log]\nto = \"console\"\nlevel = \"info\"\ndisablePrintColor = true\n\n"
      << "[webServer]\naddr = \"127.0.0.1\"\nport = " << port_ << "\nuser = \"admin\"\npassword = \"pw\"\n\n"
      << proxies;
    WriteText(Config(), c.str());
    std::ostringstream k;
    k << "FAKE_FRPC_RECORD=" << Record() << "\n";
    for (auto& [name, value] : knobs) k << name << "=" << value << "\n";
    WriteText(Config() + ".fake", k.str());
  }

  static constexpr const char* kTwoProxies =
      "[[proxies]]\nname = \"web\"\ntype = \"http\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 8080\n"
      "customDomains = [\"a.example.com\"]\n\n"
      "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 22\nremotePort = "
      "6000\n";

 private:
  fs::path dir_;
  int port_ = 0;
};

}  // namespace zarn::testing
