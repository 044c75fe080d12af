// How the first requests of many clients reach a management server that comes
// back after an outage.
//
//   retry_spread <mock_mgmt_server> [clients] [outage ms]
//
// N agents in this process long-poll one mock server on loopback. The server
// is killed (every held request fails at the same moment), restarted on the
// same port after the outage, and the arrival times of the clients' first
// requests to the new server are read from its request log. Run once with the
// pause after a failure fixed at 5 s and once drawn from 4-6 s. Prints
// figures only; the whole run aborts after 120 s.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"

extern char** environ;

using namespace zarn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "retry_spread: %s\n", why.c_str());
  std::exit(1);
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The mock server as a child process on a given port.
class Mock {
 public:
  Mock(const std::string& program, int port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string portText = std::to_string(port);
    std::vector<std::string> argv = {program, "--port", portText, "--hold-ms", "60000"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, args.data(), environ) != 0)
      die("cannot start the mock");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Its first line is the port: it listens.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    for (char c; ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n';) line += c;
    ::close(out[0]);
    if (line != portText) die("the mock did not start on port " + portText + " (" + line + ")");
    url_ = "http://127.0.0.1:" + portText;
  }
  ~Mock() { Kill(); }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  json Get(const std::string& path) {
    net::ClientOptions o;
    o.useEnvProxy = false;
    o.timeout = 10s;
    static net::HttpClient http(o);
    net::Request r;
    r.url = url_ + path;
    auto resp = http.Do(r);
    if (!resp || resp->status != 200) return json();
    return json::parse(resp->body, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

struct Figures {
  int arrived = 0;
  long long first = 0, last = 0, median = 0;  // ms after the outage began
  int peak100 = 0;                            // most arrivals in any 100 ms
};

Figures run(const std::string& mockPath, int clients, int outageMs,
            const std::function<std::function<std::chrono::milliseconds()>()>& pauseFor) {
  const int port = freePort();
  const fs::path dir = fs::temp_directory_path() / ("zarn-retry-spread-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto mock = std::make_unique<Mock>(mockPath, port);

  std::vector<std::unique_ptr<config::Config>> configs;
  std::vector<std::unique_ptr<agent::Agent>> agents;
  std::vector<std::jthread> loops;
  for (int i = 0; i < clients; ++i) {
    auto cfg = std::make_unique<config::Config>();
    cfg->ServerURL = "http://127.0.0.1:" + std::to_string(port);
    cfg->ClientID = "demo-client";
    cfg->ClientKey = "demo-key";
    cfg->FrpcBin = (dir / "no-frpc").string();  // never started: the version stays 0 and is held
    cfg->FrpcConfigPath = (dir / ("frpc-" + std::to_string(i) + ".toml")).string();
    cfg->FrpcAdminPassword = "pw";
    cfg->LogFile = (dir / ("client-" + std::to_string(i) + ".log")).string();
    agent::Timings t;
    t.failurePause = pauseFor();
    agents.push_back(std::make_unique<agent::Agent>(*cfg, t));
    configs.push_back(std::move(cfg));
  }
  for (auto& a : agents) loops.emplace_back([&a](std::stop_token st) { a->Run(st); });

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (mock->Get("/_control/state").value("held", -1) != clients) {
    if (std::chrono::steady_clock::now() > deadline) die("the clients did not all long-poll");
    std::this_thread::sleep_for(20ms);
  }

  const long long down = nowMs();
  mock->Kill();  // every held request fails now
  std::this_thread::sleep_for(std::chrono::milliseconds(outageMs));
  mock = std::make_unique<Mock>(mockPath, port);

  // Each client's first request to the new server: one configuration request
  // (its old token is refused, and its next request comes a pause later).
  std::vector<long long> at;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    at.clear();
    for (const auto& r : mock->Get("/_control/requests")) {
      if (r.value("path", "") == "/api/client/v1/config") at.push_back(r.value("unix_ms", 0LL) - down);
    }
    if (static_cast<int>(at.size()) >= clients) break;
    std::this_thread::sleep_for(100ms);
  }
  for (auto& l : loops) l.request_stop();
  loops.clear();
  agents.clear();
  mock.reset();
  fs::remove_all(dir);

  std::sort(at.begin(), at.end());
  if (static_cast<int>(at.size()) > clients) at.resize(clients);
  Figures f;
  f.arrived = static_cast<int>(at.size());
  if (at.empty()) return f;
  f.first = at.front();
  f.last = at.back();
  f.median = at[at.size() / 2];
  for (std::size_t i = 0, j = 0; i < at.size(); ++i) {
    while (at[i] - at[j] >= 100) ++j;
    f.peak100 = std::max(f.peak100, static_cast<int>(i - j + 1));
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: retry_spread <mock_mgmt_server> [clients] [outage ms]");
  ::alarm(120);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mockPath = argv[1];
  const int clients = argc > 2 ? std::atoi(argv[2]) : 200;
  const int outageMs = argc > 3 ? std::atoi(argv[3]) : 1000;

  std::printf(
      "%d clients on loopback, server down for %d ms; arrival of each client's first request to the "
      "recovered server, in ms after the outage began\n",
      clients, outageMs);
  std::printf("%-22s %8s %8s %8s %8s %8s %14s\n", "pause after a failure", "arrived", "first", "median",
              "last", "spread", "peak in 100ms");
  const struct {
    const char* name;
    std::function<std::function<std::chrono::milliseconds()>()> pause;
  } modes[] = {
      {"fixed 5 s", [] { return [] { return std::chrono::milliseconds(5000); }; }},
      {"uniform 4-6 s", [] { return agent::Timings{}.failurePause; }},
  };
  for (const auto& m : modes) {
    const Figures f = run(mockPath, clients, outageMs, m.pause);
    std::printf("%-22s %8d %8lld %8lld %8lld %8lld %14d\n", m.name, f.arrived, f.first, f.median, f.last,
                f.last - f.first, f.peak100);
  }
  return 0;
}
