#pragma once
// Helpers for the whole-program tests (beside the shared kit): a held port, a
// raw HTTP/1.1 exchange on loopback, process listings and Wine's path names.
// Linux only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit.hpp"
#include "ports.hpp"
#include "process.hpp"

namespace zarn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarn::testing::DeadlineScale;
using zarn::testing::Proc;
using zarn::testing::ProcOptions;
using zarn::testing::ReadFile;
using zarn::testing::UnusedPort;
using zarn::testing::WriteFile;

// Waits as the kit's WaitUntil does, 10 s unless told: a whole program takes
// longer to start and answer than a unit does.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  return zarn::testing::WaitUntil(std::move(pred), limit);
}

// A loopback socket listening on a free port (or on `port` when that is
// free), held for the test's life.
class TakenPort {
 public:
  explicit TakenPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

// One request on a fresh connection ("Connection: close"), read to the end.
inline HttpAnswer Http(int port, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& extraHeaders = "") {
  HttpAnswer out;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return out;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  out.status = std::stoi(raw.substr(9, 3));
  out.headers = raw.substr(0, end);
  out.body = raw.substr(end + 4);
  return out;
}

// Whether a process with this pid exists (a zombie counts).
inline bool ProcessExists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// How many processes have every one of `needles` in their command line.
inline int ProcessesWith(const std::vector<std::string>& needles) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile(e.path() / "cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    bool all = true;
    for (const auto& needle : needles) all = all && cmd.find(needle) != std::string::npos;
    if (all) ++n;
  }
  return n;
}
inline int ProcessesWith(const std::string& needle) {
  return ProcessesWith(std::vector<std::string>{needle});
}

// The value of an environment variable, or `fallback` when it is unset or empty.
inline std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Wine's drive Z: is the Linux root: a Linux path as a Windows program names
// it, and back.
inline std::string WindowsPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}
inline std::string LinuxPath(std::string s) {
  if (s.size() >= 2 && (s[0] == 'Z' || s[0] == 'z') && s[1] == ':') s.erase(0, 2);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace zarn::e2e
