#pragma once
// Test helpers for the management-server tests: child processes (the mock
// server, tinyproxy, openssl), free ports and temporary folders. Linux only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"

extern char** environ;

#include "scoped_env.hpp"

namespace zarn::mgmttest {

using json = nlohmann::json;

// A child process with a pipe on its standard input (closed on destruction, so
// helpers started with --exit-on-stdin-eof end with the test) and its standard
// output readable line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool quietStderr = true) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (quietStderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The test program blocks its stop signals and ignores SIGPIPE; the helper
    // starts with the usual mask and dispositions, so SIGTERM ends it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }

  // One line of standard output, waiting at most timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// A port that was free a moment ago (for programs that cannot bind port 0 themselves).
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        std::filesystem::temp_directory_path() / ("zarn-mgmt-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

using zarn::testing::ScopedEnv;

inline std::string MockPath() {
  return ZARN_BINARY_DIR "/tests/support/mock_server/mock_mgmt_server";
}

// The mock management server as a child process, with its control routes.
class MockServer {
 public:
  explicit MockServer(std::vector<std::string> flags = {}, bool tls = false) : tls_(tls) {
    std::vector<std::string> argv = {MockPath(), "--exit-on-stdin-eof", "--client-id",
                                     "c-1",      "--client-key",        "k-1"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child_ = std::make_unique<Child>(argv);
    if (auto line = child_->ReadLine(std::chrono::seconds(10))) port_ = std::stoi(*line);
    net::ClientOptions o;
    o.useEnvProxy = false;
    o.insecureSkipTLS = true;
    o.timeout = std::chrono::seconds(10);
    control_ = std::make_unique<net::HttpClient>(o);
  }

  bool Ok() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }

  json Control(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request r;
    r.method = method;
    r.url = Url() + path;
    r.body = body;
    auto resp = control_->Do(r);
    if (!resp || resp->status != 200) return json();
    return json::parse(resp->body, nullptr, false);
  }
  json Publish(const json& cfg) { return Control("POST", "/_control/publish", cfg.dump()); }
  json Fault(const json& f) { return Control("POST", "/_control/fault", f.dump()); }
  json Settings(const json& s) { return Control("POST", "/_control/settings", s.dump()); }
  json Requests() { return Control("GET", "/_control/requests"); }
  json State() { return Control("GET", "/_control/state"); }

  // Waits until n configuration requests are held open.
  bool WaitHeld(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (State().value("held", -1) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  bool tls_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::unique_ptr<net::HttpClient> control_;
};

}  // namespace zarn::mgmttest
