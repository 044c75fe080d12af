// panel_fixture: runs the panel over a scripted agent on loopback.
//
//   panel_fixture [--port N] [--configured] [--proxies N] [--logs N] [--until-killed]
//
// Prints "PANEL_URL=http://127.0.0.1:<port>" once it listens, then serves
// until its standard input ends (or, with --until-killed, until it is killed).
// The agent: setup refuses empty fields, otherwise the state goes to
// "connecting" and a second later to "running" with configuration version 3;
// stop, start and reconnect change the state and frpc's flag as the real
// agent would. Without --proxies the proxy table holds a row with a domain,
// one with a port, one with neither, one refused by frps and one named with
// markup; while frpc "runs", the local service of the port row is down.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "agent/control.hpp"
#include "config/config.hpp"
#include "panel/app.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Blank input, including a string made only of spaces, tabs and line ends, gives "". Otherwise the
// length is last kept index minus first plus one: "  ab " has a = 2 and last = 3, so substr(2, 2)
// gives "ab".
std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

class ScriptedAgent : public zarn::agent::Control {
 public:
  ScriptedAgent(bool configured, int proxies, int logs) : generated_(proxies), logCount_(logs) {
    if (configured) {
      url_ = "http://127.0.0.1:7001", id_ = "cli_fixture", configured_ = true;
      state_ = "running", frpc_ = true, version_ = 3;
    }
  }

  zarn::Status Setup(const std::string& serverUrl, const std::string& clientId,
                     const std::string& clientKey) override {
    std::string u = trim(serverUrl), i = trim(clientId), k = trim(clientKey);
    while (!u.empty() && u.back() == '/') u.pop_back();
    // Returns before any member changes, so a refused setup leaves the previous state as it was.
    if (u.empty() || i.empty() || k.empty()) return zarn::Fail("服务端地址、客户端 ID、客户端密钥均不能为空");
    std::lock_guard lock(mu_);
    url_ = u, id_ = i, configured_ = true, stopped_ = false;
    state_ = "connecting";
    runningAt_ = Clock::now() + std::chrono::seconds(1);
    return {};
  }
  void StartTunnel() override {
    std::lock_guard lock(mu_);
    stopped_ = false;
    // At version 0 only the stopped flag is cleared; state_ and frpc_ keep their values.
    if (version_ > 0) state_ = "running", frpc_ = true;
  }
  void StopTunnel() override {
    std::lock_guard lock(mu_);
    stopped_ = true, frpc_ = false, state_ = "stopped";
    // Without this, a StartTunnel after the stop would clear stopped_ and let the old due time
    // still fire.
    runningAt_.reset();
  }
  void Reconnect() override {
    std::lock_guard lock(mu_);
    stopped_ = false, frpc_ = false, state_ = "connecting";
    // version_ is kept, so an agent that already has version 3 goes on listing its proxies, as
    // "stopped", while it connects.
    runningAt_ = Clock::now() + std::chrono::seconds(2);
  }

  void CheckLocal() override {}

  zarn::agent::Snapshot Snapshot() override {
    std::lock_guard lock(mu_);
    if (runningAt_ && Clock::now() >= *runningAt_ && !stopped_) {
      state_ = "running", frpc_ = true, version_ = 3;
      runningAt_.reset();
    }
    zarn::agent::Snapshot s;
    s.Configured = configured_;
    s.ServerURL = url_;
    s.ClientID = id_;
    s.State = configured_ ? state_ : "unconfigured";
    s.FrpcRunning = frpc_;
    s.FrpcVersion = "0.70.1";
    s.ConfigVersion = version_;
    s.LastSync = version_ ? "2024-05-06T10:20:30+08:00" : "";
    if (version_ > 0) s.Proxies = proxies();
    return s;
  }

  zarn::agent::Metrics Metrics() override {
    const auto s = Snapshot();
    zarn::agent::Metrics m;
    m.state = s.State;
    m.frpcRunning = s.FrpcRunning;
    m.configVersion = s.ConfigVersion;
    for (const auto& p : s.Proxies) {
      ++m.proxiesByStatus[p.Status];
      ++m.proxiesByLocalCheck[!p.LocalOk ? "unchecked" : *p.LocalOk ? "ok" : "down"];
    }
    return m;
  }

  std::optional<std::vector<std::string>> Logs() override {
    // Also keeps lines.back() below from being called on an empty vector.
    if (logCount_ == 0) return std::nullopt;
    std::vector<std::string> lines;
    for (int i = 1; i <= logCount_; ++i) lines.push_back("日志行 " + std::to_string(i));
    lines.back() += " <b>markup</b>";
    return lines;
  }

 private:
  static zarn::agent::ProxyView view(std::string name, std::string type, std::string local, std::int64_t port,
                                     std::string domain, std::string status, std::string error) {
    zarn::agent::ProxyView v;
    v.Name = std::move(name), v.Type = std::move(type), v.Local = std::move(local), v.RemotePort = port;
    v.CustomDomain = std::move(domain), v.Status = std::move(status), v.Error = std::move(error);
    return v;
  }

  std::vector<zarn::agent::ProxyView> proxies() const {
    const std::string status = frpc_ ? "running" : "stopped";
    std::vector<zarn::agent::ProxyView> out;
    if (generated_ > 0) {
      for (int i = 0; i < generated_; ++i) {
        out.push_back(view("proxy-" + std::to_string(i), "tcp", "127.0.0.1:" + std::to_string(8000 + i),
                           6000 + i, "", status, ""));
      }
      return out;
    }
    out.push_back(view("web", "http", "127.0.0.1:8080", 0, "web.example.com,www.example.com", status, ""));
    out.push_back(view("ssh", "tcp", "127.0.0.1:22", 6022, "", status, ""));
    out.push_back(view("dns", "udp", "127.0.0.1:53", 0, "", status, ""));
    out.push_back(view("db", "tcp", "127.0.0.1:3306", 6033, "", frpc_ ? "start error" : status,
                       frpc_ ? "port already used" : ""));
    out.push_back(view("<img src=x onerror=alert(1)>", "tcp", "127.0.0.1:9", 6009, "", status, ""));
    if (frpc_) {
      // What the agent adds once frpc runs and the local services were checked.
      out[0].RemoteAddr = "web.example.com,www.example.com", out[0].LocalOk = true;
      out[1].RemoteAddr = "frps.example:6022", out[1].LocalOk = false;
      out[1].Reason = "本地服务无法连接 (127.0.0.1:22)";
      out[3].Reason = "远端端口已被占用";
      out[4].RemoteAddr = "frps.example:6009", out[4].LocalOk = true;
      for (auto& v : out) {
        v.StatusChangedAt = "2024-05-06T10:20:30+08:00";
        if (v.LocalOk) v.LocalCheckedAt = "2024-05-06T10:21:00+08:00";
      }
    }
    return out;
  }

  std::mutex mu_;
  std::string url_, id_, state_ = "unconfigured";
  bool configured_ = false, frpc_ = false, stopped_ = false;
  std::int64_t version_ = 0;
  // Empty when no change to "running" is pending.
  std::optional<Clock::time_point> runningAt_;
  int generated_, logCount_;
};

}  // namespace

int main(int argc, char** argv) {
  zarn::config::Config cfg;
  // Port 0 lets the system pick a free port, which BoundPort() then reports.
  cfg.PanelPort = 0;
  bool configured = false, untilKilled = false;
  int proxies = 0, logs = 250;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own i, so the value is not parsed as an option in the next round.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      cfg.PanelPort = std::stoi(next());
    } else if (a == "--configured") {
      configured = true;
    } else if (a == "--proxies") {
      proxies = std::stoi(next());
    } else if (a == "--logs") {
      logs = std::stoi(next());
    } else if (a == "--until-killed") {
      untilKilled = true;
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }

  ScriptedAgent agent(configured, proxies, logs);
  zarn::panel::App app(cfg, agent);
  zarn::Status result;
  app.OnDiagnostics([](std::stop_token) { return std::string("zarn-client 诊断报告\n（面板测试替身）\n"); });
  // Declared after agent, app and result, which the thread uses, so the jthread is destroyed, and
  // joined, before them.
  std::jthread server([&](std::stop_token st) { result = app.Run(st); });
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (app.BoundPort() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (app.BoundPort() == 0) {
    server.request_stop();
    // result is written by the server thread, so it may be read only after the join.
    server.join();
    std::cerr << "panel did not start: " << (result ? "timeout" : result.error().Message()) << "\n";
    return 1;
  }
  // std::endl flushes, so a reader on a pipe gets the address at once.
  std::cout << "PANEL_URL=http://127.0.0.1:" << app.BoundPort() << std::endl;

  if (untilKilled) {
    server.join();
  } else {
    std::string line;
    // Input lines are discarded; only the end of input matters.
    while (std::getline(std::cin, line)) {
    }
    server.request_stop();
    server.join();
  }
  return result ? 0 : 1;
}
