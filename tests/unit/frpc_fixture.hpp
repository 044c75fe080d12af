#pragma once
// Helpers for tests that run the stand-in frpc: a private folder with a
// configuration file with knobs, and process helpers. The process listing
// helpers (CountProcesses, OpenFdCount) are Linux only.

#ifdef _WIN32
#include "platform/windows_api.hpp"
// after windows.h
#include <process.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "frpc/manager.hpp"
#include "kit.hpp"
#include "ports.hpp"

namespace zarn::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
inline const std::string kFakeFrpc = ZARN_BINARY_DIR "/tests/support/fake_frpc/fake_frpc.exe";
#else
inline const std::string kFakeFrpc = ZARN_BINARY_DIR "/tests/support/fake_frpc/fake_frpc";
#endif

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

// A private folder with an frpc configuration for the stand-in. frpc (and so
// the stand-in) must be told its admin port before it starts, and the Manager
// asks that address: the port is one unused a moment ago.
// A path with '/' separators, as a TOML string can hold it without escapes.
inline std::string GenericPath(const std::string& p) {
  return fs::path(p).generic_string();
}

class FrpcFiles {
 public:
  FrpcFiles() : port_(UnusedPort()) {}

  const fs::path& Dir() const { return dir_.Path(); }
  std::string Config() const { return dir_.File("frpc.toml"); }
  std::string Log() const { return (dir_ / "data" / "zarn-client.log.frpc").string(); }
  std::string Record() const { return dir_.File("record.txt"); }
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

  // Written into the next configuration: frpc's default, loginFailExit true,
  // makes a first login that fails end frpc; a log file other than "console"
  // takes frpc's log lines off its standard output.
  bool loginFailExit = false;
  std::string logTo = "console";

  // Writes the configuration (admin API on Port()) and the stand-in's knob file beside it.
  void Write(const std::map<std::string, std::string>& knobs = {},
             const std::string& proxies = kTwoProxies) const {
    std::ostringstream c;
    c << "serverAddr = \"127.0.0.1\"\nserverPort = 7000\nloginFailExit = "
      << (loginFailExit ? "true" : "false") << "\n\n"
      << "[auth]\nmethod = \"token\"\ntoken = \"secret\"\n\n"
      << "[log]\nto = \"" << GenericPath(logTo) << "\"\nlevel = \"info\"\ndisablePrintColor = true\n\n"
      << "[webServer]\naddr = \"127.0.0.1\"\nport = " << port_ << "\nuser = \"admin\"\npassword = \"pw\"\n\n"
      << proxies;
    WriteFile(Config(), c.str());
    SetKnobs(knobs);
  }

  // Replaces the knob file in one step: a running stand-in reads it again every
  // 100 ms and must never see it half written.
  void SetKnobs(const std::map<std::string, std::string>& knobs) const {
    std::ostringstream k;
    k << "FAKE_FRPC_RECORD=" << Record() << "\n";
    for (auto& [name, value] : knobs) k << name << "=" << value << "\n";
    const std::string tmp = Config() + ".fake.tmp";
    WriteFile(tmp, k.str());
    // On Windows the stand-in may have the file open for a moment: try again.
    std::error_code ec;
    WaitUntil([&] {
      fs::rename(tmp, Config() + ".fake", ec);
      return !ec;
    });
  }

  static constexpr const char* kTwoProxies =
      "[[proxies]]\nname = \"web\"\ntype = \"http\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 8080\n"
      "customDomains = [\"a.example.com\"]\n\n"
      "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 22\nremotePort = "
      "6000\n";

 private:
  Sandbox dir_{"frpc"};
  int port_ = 0;
};

}  // namespace zarn::testing
