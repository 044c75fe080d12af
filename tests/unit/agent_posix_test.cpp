// The agent against the mock management server and the stand-in frpc, one real
// process each, on free ports, in a private folder, with shortened pauses.

#include "agent/agent.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/render.hpp"
#include "app/run_phase.hpp"
#include "config/config.hpp"
#include "runtime/log.hpp"
#include "runtime/threads.hpp"
#include "diag/diag.hpp"
#include "frpc_fixture.hpp"
#include "core/utf8.hpp"
#include "panel/app.hpp"
#include "panel/json.hpp"
#include "mock_mgmt_fixture.hpp"
#include "prom_parse.hpp"

namespace zarn::agent {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using zarn::testing::ProcessAlive;
using zarn::testing::ReadFile;
using zarn::testing::WaitUntil;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kFailurePause = 300ms;

Timings ShortTimings() {
  Timings t;
  t.idlePause = 50ms;
  t.failurePause = [] { return kFailurePause; };
  t.requestSpacing = 20ms;
  t.frpc.termWait = 1000ms;
  t.frpc.killWait = 1000ms;
  t.frpc.restartPause = 20ms;
  return t;
}

json Proxy(const std::string& name, int localPort, int remotePort = 0) {
  json p = {{"name", name}, {"type", "tcp"}, {"local_ip", "127.0.0.1"}, {"local_port", localPort}};
  if (remotePort) p["remote_port"] = remotePort;
  return p;
}

// A configuration answer of version v with n tcp rules p1..pn.
json Answer(int v, int n, int serverPort = 7000, const std::string& token = "frp-token") {
  json proxies = json::array();
  for (int i = 1; i <= n; ++i) proxies.push_back(Proxy("p" + std::to_string(i), 1000 + i, 6000 + i));
  return {{"version", v},
          {"frp", {{"server_addr", "127.0.0.1"}, {"server_port", serverPort}, {"token", token}}},
          {"client", {{"client_id", "c-1"}, {"name", "one"}}},
          {"proxies", proxies}};
}

// One line of the stand-in's load record.
struct Load {
  std::string event;
  long long pid = 0;
  long long unixUs = 0;
  std::string result;
  int proxies = -1;
};

std::vector<Load> ReadRecord(const std::string& path) {
  std::vector<Load> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Load l;
    words >> l.event;
    std::string w;
    while (words >> w) {
      auto eq = w.find('=');
      if (eq == std::string::npos) continue;
      auto k = w.substr(0, eq), v = w.substr(eq + 1);
      if (k == "pid") l.pid = std::stoll(v);
      if (k == "unix_us") l.unixUs = std::stoll(v);
      if (k == "result") l.result = v;
      if (k == "proxies") l.proxies = std::stoi(v);
    }
    out.push_back(l);
  }
  return out;
}

bool IsEntry(const std::string& entry, const std::string& message) {
  static const std::regex stamp("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ");
  return entry.size() > 9 && std::regex_search(entry, stamp) && entry.substr(9) == message;
}

int CountEntries(const agent::Snapshot& s, const std::string& message) {
  int n = 0;
  if (s.Logs) {
    for (const auto& e : *s.Logs) n += IsEntry(e, message);
  }
  return n;
}

// The messages of the activity log, without their time stamps.
std::vector<std::string> Messages(const agent::Snapshot& s) {
  std::vector<std::string> out;
  if (s.Logs) {
    for (const auto& e : *s.Logs) out.push_back(e.size() > 9 ? e.substr(9) : e);
  }
  return out;
}

// The mock server, a private folder, a Config pointing at both, the agent and its loop.
// The process log written to path while this lives (or until Stop), then to
// nowhere again, also when an assertion ends the test early.
class ProcessLogTo {
 public:
  explicit ProcessLogTo(std::string path) : path_(std::move(path)) { log::Setup(path_); }
  ~ProcessLogTo() { Stop(); }
  ProcessLogTo(const ProcessLogTo&) = delete;
  ProcessLogTo& operator=(const ProcessLogTo&) = delete;
  const std::string& Path() const { return path_; }
  void Stop() { log::Setup(""); }

 private:
  std::string path_;
};

class AgentRig {
 public:
  explicit AgentRig(std::vector<std::string> mockFlags = {"--hold-ms", "10000"},
                    const std::map<std::string, std::string>& knobs = {})
      : mock_(std::move(mockFlags)) {
    fs::create_directories(fs::path(dir_.File("data")));
    cfg.ServerURL = mock_.Url();
    cfg.ClientID = "c-1";
    cfg.ClientKey = "k-1";
    cfg.FrpcBin = zarn::testing::kFakeFrpc;
    cfg.FrpcConfigPath = dir_.File("data/frpc.toml");
    // The stand-in frpc is told its admin port, as frpc is.
    cfg.FrpcAdminAddr = "127.0.0.1:" + std::to_string(zarn::testing::UnusedPort());
    cfg.FrpcAdminUser = "admin";
    cfg.FrpcAdminPassword = "pw";
    cfg.LogFile = dir_.File("data/zarn-client.log");
    cfg.ConfigPath = dir_.File("zarn-client.toml");
    WriteKnobs(knobs);
  }
  ~AgentRig() { StopLoop(); }

  // The stand-in reads "<config>.fake" when it starts and again every 100 ms
  // while it runs: the file is replaced in one step.
  void WriteKnobs(const std::map<std::string, std::string>& knobs) {
    std::ostringstream k;
    k << "FAKE_FRPC_RECORD=" << RecordPath() << "\n";
    for (const auto& [name, value] : knobs) k << name << "=" << value << "\n";
    zarn::testing::WriteFile(cfg.FrpcConfigPath + ".fake.tmp", k.str());
    fs::rename(cfg.FrpcConfigPath + ".fake.tmp", cfg.FrpcConfigPath + ".fake");
  }

  Agent& Make() {
    if (!agent_) {
      AgentParts parts = ProductionParts(cfg, timings.frpc);
      frpc_ = static_cast<ManagedFrpc*>(parts.frpc.get());
      agent_ = std::make_unique<Agent>(cfg, std::move(parts), timings);
    }
    return *agent_;
  }
  // The agent's frpc, to look at the process it runs.
  ManagedFrpc& Frpc() { return *frpc_; }
  Agent& StartLoop() {
    Make();
    loop_ = std::jthread([this](std::stop_token st) { agent_->Run(st); });
    return *agent_;
  }
  void StopLoop() {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }
  std::jthread& Loop() { return loop_; }

  mgmttest::MockServer& Mock() { return mock_; }
  std::string RecordPath() const { return dir_.File("record.txt"); }
  std::vector<Load> Record() const { return ReadRecord(RecordPath()); }
  std::string File(const std::string& name) const { return dir_.File(name); }

  bool WaitVersion(std::int64_t v, std::chrono::milliseconds limit = 5s) {
    return WaitUntil(
        [&] {
          auto s = agent_->Snapshot();
          return s.ConfigVersion == v && s.State == "running" && s.FrpcRunning;
        },
        limit);
  }

  // Waits until the running frpc answers on its admin API (it has read its file).
  bool WaitFrpcReady() {
    return WaitUntil([&] { return Frpc().Running() && Frpc().ProxyStatus({}).has_value(); });
  }

  // The configuration requests the mock received, as (version asked, unix ms).
  std::vector<std::pair<std::string, long long>> ConfigRequests() {
    std::vector<std::pair<std::string, long long>> out;
    for (const auto& r : mock_.Requests()) {
      if (r.value("path", "") == "/api/client/v1/config")
        out.emplace_back(r["query"].value("version", ""), r.value("unix_ms", 0LL));
    }
    return out;
  }
  int AuthRequests() { return mock_.State().value("auth_requests", -1); }

  config::Config cfg;
  Timings timings = ShortTimings();

 private:
  zarn::testing::Sandbox dir_;
  mgmttest::MockServer mock_;
  std::unique_ptr<Agent> agent_;
  ManagedFrpc* frpc_ = nullptr;
  std::jthread loop_;  // last: stops before the agent goes
};

TEST(AgentLoop, AppliesThenReloadsProxyChangesAndRestartsForCommonChanges) {
  AgentRig rig;
  ASSERT_TRUE(rig.Mock().Ok());
  rig.Mock().Publish(Answer(1, 2));
  Agent& a = rig.StartLoop();

  ASSERT_TRUE(rig.WaitVersion(1));
  const auto pid = rig.Frpc().ProcessId();
  ASSERT_NE(pid, 0);
  auto requests = rig.ConfigRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().first, "0") << "nothing applied since start";
  auto snap = a.Snapshot();
  EXPECT_EQ(snap.LastError, "");
  EXPECT_EQ(Messages(snap), (std::vector<std::string>{"客户端认证成功", "配置已应用，版本 1，代理数 2"}));
  EXPECT_EQ(fs::status(rig.cfg.FrpcConfigPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(rig.cfg.FrpcConfigPath + ".tmp"));
  ASSERT_TRUE(rig.WaitFrpcReady());
  auto rec = rig.Record();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].event, "start");
  EXPECT_EQ(rec[0].result, "ok");
  EXPECT_EQ(rec[0].proxies, 2);

  // Only the proxy list changes: the same process reloads its file.
  ASSERT_TRUE(rig.Mock().WaitHeld(1));
  rig.Mock().Publish(Answer(2, 3));
  ASSERT_TRUE(rig.WaitVersion(2));
  EXPECT_EQ(rig.Frpc().ProcessId(), pid);
  ASSERT_TRUE(WaitUntil([&] { return rig.Record().size() == 2; }));
  rec = rig.Record();
  EXPECT_EQ(rec[1].event, "reload");
  EXPECT_EQ(rec[1].pid, pid);
  EXPECT_EQ(rec[1].result, "ok");
  EXPECT_EQ(rec[1].proxies, 3);
  EXPECT_EQ(CountEntries(a.Snapshot(), "配置已应用，版本 2，代理数 3"), 1);

  // Settings a reload would not apply: a new process reads the new file.
  const struct {
    const char* what;
    json answer;
  } common[] = {{"frp server port", Answer(3, 3, 7001)}, {"frp token", Answer(4, 3, 7001, "rotated")}};
  auto lastPid = pid;
  for (const auto& c : common) {
    ASSERT_TRUE(rig.Mock().WaitHeld(1)) << c.what;
    rig.Mock().Publish(c.answer);
    const auto v = c.answer["version"].get<std::int64_t>();
    ASSERT_TRUE(rig.WaitVersion(v)) << c.what;
    const auto newPid = rig.Frpc().ProcessId();
    EXPECT_NE(newPid, lastPid) << c.what;
    EXPECT_FALSE(ProcessAlive(lastPid)) << c.what;
    ASSERT_TRUE(WaitUntil([&] {
      auto r = rig.Record();
      return !r.empty() && r.back().pid == newPid;
    })) << c.what;
    auto last = rig.Record();
    EXPECT_EQ(last.back().event, "start") << c.what;
    lastPid = newPid;
  }
  // Every request after the first carried the version applied before it.
  requests = rig.ConfigRequests();
  std::vector<std::string> asked;
  for (const auto& r : requests) asked.push_back(r.first);
  EXPECT_EQ(asked, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// A frpc that dies while it should run is seen at once and started again after
// the failure pause, on the file already on disk, without waiting for the
// server's next answer (held far longer here); the state says why meanwhile.
TEST(AgentLoop, FrpcThatDiesIsStartedAgainAfterThePause) {
  AgentRig rig({"--hold-ms", "20000"});
  const auto pause = 700ms;
  rig.timings.failurePause = [pause] { return pause; };
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  const auto pid = rig.Frpc().ProcessId();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return rig.Record().size() == 1; }));  // it has read its file
  ASSERT_TRUE(rig.Mock().WaitHeld(1));
  const auto requestsBefore = rig.ConfigRequests().size();

  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().State == "error"; }));
  auto s = a.Snapshot();
  EXPECT_EQ(s.LastError, "frpc 意外退出: signal: killed");
  EXPECT_EQ(s.FrpcError, "signal: killed");
  EXPECT_FALSE(s.FrpcRunning);
  ASSERT_TRUE(WaitUntil([&] { return rig.Frpc().ProcessId() != pid && rig.Frpc().Running(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, pause - 50ms) << "never faster than the pause";
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().State == "running"; }));
  s = a.Snapshot();
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.FrpcError, "");
  EXPECT_EQ(rig.ConfigRequests().size(), requestsBefore) << "the held request is still out";
  // Started again on the file already on disk: a start, not an application.
  EXPECT_EQ(CountEntries(s, "配置已应用，版本 1，代理数 1"), 1);
  EXPECT_EQ(CountEntries(s, "frpc 已重新启动"), 1);
  EXPECT_TRUE(WaitUntil([&] {
    auto r = rig.Record();
    return r.size() == 2 && r[1].event == "start" && r[1].pid == rig.Frpc().ProcessId();
  })) << ReadFile(rig.RecordPath());
  EXPECT_EQ(a.Metrics().frpcStarts, 2u);
}

// While frpc cannot be started again, it is tried once per failure pause, not
// at every answer of a server that answers at once; once it can, it runs.
TEST(AgentLoop, FrpcThatCannotBeStartedAgainIsTriedAtThePause) {
  AgentRig rig({"--hold-ms", "50"});
  const std::string bin = rig.File("frpc-copy");
  fs::copy_file(zarn::testing::kFakeFrpc, bin);
  rig.cfg.FrpcBin = bin;
  const auto pause = 500ms;
  rig.timings.failurePause = [pause] { return pause; };
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  const auto pid = rig.Frpc().ProcessId();
  ASSERT_TRUE(WaitUntil([&] { return rig.Record().size() == 1; }));  // it has read its file

  fs::remove(bin);  // the next start cannot run it
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  const std::string want =
      "重启 frpc 失败: 启动 frpc 失败: fork/exec " + bin +
      ": no such file or directory（请安装 frp 的 frpc 0.52 或更新版本，或在配置文件中把 "
      "frpc_bin 设为 frpc 的路径）";
  // When each failed start happened, read off the counter.
  std::vector<std::chrono::steady_clock::time_point> failures;
  std::uint64_t seen = a.Metrics().frpcStartFailures;
  const std::size_t requestsBefore = rig.ConfigRequests().size();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto n = a.Metrics().frpcStartFailures;
        for (; seen < n; ++seen) failures.push_back(std::chrono::steady_clock::now());
        return failures.size() >= 3;
      },
      10s));
  for (std::size_t i = 1; i < failures.size(); ++i) {
    EXPECT_GE(failures[i] - failures[i - 1], pause - 60ms) << "attempt " << i;
  }
  EXPECT_GT(rig.ConfigRequests().size(), requestsBefore + 3) << "the server was asked meanwhile";
  auto s = a.Snapshot();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.LastError, want);
  EXPECT_FALSE(s.FrpcRunning);
  EXPECT_EQ(s.ConfigVersion, 1) << "the applied configuration stays";

  fs::copy_file(zarn::testing::kFakeFrpc, bin);
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().State == "running" && rig.Frpc().Running(); }, 5s));
  EXPECT_EQ(a.Snapshot().LastError, "");
}

// A push frpc refuses leaves everything as it was: the same frpc runs the
// proxies it ran, the file on disk is the one it runs (its next start runs
// them too), the version is not recorded, and the state says why in frpc's
// words. The server's answer is tried again after the failure pause; a
// corrected push then applies. The reload is strict: a key of another proxy
// type, which a lenient reload would take and the next start refuse, is refused.
TEST(AgentLoop, RefusedPushKeepsTheRunningTunnels) {
  json http = {{"name", "w"},        {"type", "http"},      {"local_ip", "127.0.0.1"},
               {"local_port", 8080}, {"remote_port", 6005}, {"custom_domains", {"a.example.com"}}};
  const struct {
    const char* name;
    json proxies;
    std::string want;
  } cases[] = {
      {"duplicated name", json::array({Proxy("dup", 1001, 6001), Proxy("dup", 1002, 6002)}),
       "应用配置失败: invalid argument: proxy name [dup] is duplicated"},
      {"key of another proxy type", json::array({Proxy("p1", 1001, 6001), http}),
       "应用配置失败: invalid argument: decode proxy at index 1: unmarshal ProxyConfig error: json: unknown "
       "field \"remotePort\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig({"--hold-ms", "200"});
    const auto pause = 600ms;
    rig.timings.failurePause = [pause] { return pause; };
    rig.Mock().Publish(Answer(1, 2));
    Agent& a = rig.StartLoop();
    ASSERT_TRUE(rig.WaitVersion(1));
    ASSERT_TRUE(WaitUntil([&] {
      auto s = a.Snapshot();
      return s.Proxies.size() == 2 && s.Proxies[0].Status == "running" && s.Proxies[1].Status == "running";
    }));
    const auto pid = rig.Frpc().ProcessId();
    const std::string applied = ReadFile(rig.cfg.FrpcConfigPath);

    json bad = Answer(2, 0);
    bad["proxies"] = c.proxies;
    rig.Mock().Publish(bad);
    ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().State == "error"; }));
    auto s = a.Snapshot();
    EXPECT_EQ(s.LastError, c.want);
    EXPECT_EQ(s.ConfigVersion, 1);
    EXPECT_TRUE(s.FrpcRunning);
    EXPECT_EQ(s.FrpcError, "");
    EXPECT_EQ(rig.Frpc().ProcessId(), pid);
    ASSERT_EQ(s.Proxies.size(), 2u);
    for (const auto& p : s.Proxies) EXPECT_EQ(p.Status, "running") << p.Name;
    EXPECT_EQ(ReadFile(rig.cfg.FrpcConfigPath), applied) << "the file frpc runs is back on disk";

    // Asked again from version 1, one failure pause after each refusal.
    const auto refusedAt = rig.ConfigRequests().size();
    ASSERT_TRUE(WaitUntil([&] { return rig.ConfigRequests().size() >= refusedAt + 2; }, 5s));
    const auto requests = rig.ConfigRequests();
    for (std::size_t i = refusedAt; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].first, "1");
      EXPECT_GE(requests[i].second - requests[i - 1].second, pause.count() - 5) << "request " << i;
    }
    const auto m = a.Metrics();
    EXPECT_EQ(m.frpcRestarts, 0u);
    EXPECT_EQ(m.frpcStarts, 1u);
    EXPECT_GE(m.frpcReloadFailures, 2u);

    rig.Mock().Publish(Answer(3, 3));
    ASSERT_TRUE(rig.WaitVersion(3));
    EXPECT_EQ(rig.Frpc().ProcessId(), pid);
    EXPECT_EQ(a.Snapshot().LastError, "");
  }
}

TEST(AgentLoop, FailedReloadIsLoggedAndBecomesARestart) {
  AgentRig rig({"--hold-ms", "10000"}, {{"FAKE_FRPC_RELOAD_STATUS", "500"}});
  ProcessLogTo processLog(rig.File("process.log"));
  const std::string& logPath = processLog.Path();
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  ASSERT_TRUE(rig.WaitFrpcReady());
  const auto pid = rig.Frpc().ProcessId();
  ASSERT_TRUE(rig.Mock().WaitHeld(1));
  rig.Mock().Publish(Answer(2, 2));
  ASSERT_TRUE(rig.WaitVersion(2));
  processLog.Stop();
  EXPECT_NE(rig.Frpc().ProcessId(), pid);
  const std::string text = ReadFile(logPath);
  EXPECT_NE(text.find("level=WARN msg=\"frpc 热重载失败，改为重启\" err=\"frpc reload 返回 500\""),
            std::string::npos)
      << text;
  EXPECT_EQ(a.Snapshot().LastError, "");
}

TEST(AgentLoop, AuthenticationFailureIsRetriedAfterThePause) {
  AgentRig rig;
  rig.cfg.ClientKey = "wrong-key";
  rig.timings.failurePause = UniformPause(250ms, 450ms);
  Agent& a = rig.StartLoop();
  std::vector<long long> auths;
  ASSERT_TRUE(WaitUntil([&] {
    auths.clear();
    for (const auto& r : rig.Mock().Requests()) {
      if (r.value("path", "") == "/api/client/v1/auth") auths.push_back(r.value("unix_ms", 0LL));
    }
    return auths.size() >= 3;
  }));
  for (std::size_t i = 1; i < auths.size(); ++i) {
    EXPECT_GE(auths[i] - auths[i - 1], 250 - 5) << "attempt " << i;
  }
  auto s = a.Snapshot();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.LastError, "认证失败: 服务端返回 401");
  EXPECT_GE(CountEntries(s, "认证失败: 服务端返回 401"), 2);
  EXPECT_EQ(CountEntries(s, "客户端认证成功"), 0);
  EXPECT_TRUE(rig.ConfigRequests().empty());
  EXPECT_FALSE(rig.Frpc().Running());
}

// A server that answers at once (no long poll) cannot drive the loop faster
// than one configuration request per spacing, counted from start to start.
TEST(AgentLoop, ConfigurationRequestsKeepTheirSpacing) {
  AgentRig rig({"--hold-ms", "0"});
  constexpr auto kSpacing = 300ms;
  constexpr std::size_t kRequests = 5;
  rig.timings.requestSpacing = kSpacing;
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(
      WaitUntil([&] { return rig.ConfigRequests().size() >= kRequests; }, kRequests * kSpacing + 10s));
  const auto requests = rig.ConfigRequests();
  // The server sees when a request arrives, not when the agent sent it: on a
  // busy machine one arrival can be late and the next on time. So each gap
  // may come short by part of the spacing, the whole run by no more than that.
  const long long spacing = kSpacing.count();
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].second - requests[i - 1].second, spacing / 2) << "request " << i;
  }
  const auto gaps = static_cast<long long>(requests.size() - 1);
  EXPECT_GE(requests.back().second - requests.front().second, gaps * spacing - spacing / 2);
  EXPECT_EQ(a.Snapshot().State, "running");
}

// The pause after a failure is drawn from its range anew each time, so that
// clients that failed together do not retry together; it averages the middle.
TEST(AgentTimings, FailurePauseIsDrawnFromItsRange) {
  const struct {
    const char* name;
    std::function<std::chrono::milliseconds()> draw;
    long long min, max;
  } cases[] = {
      {"the default", Timings{}.failurePause, 4000, 6000},
      {"a test range", UniformPause(200ms, 400ms), 200, 400},
      {"a reversed range", UniformPause(6000ms, 4000ms), 4000, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kDraws = 2000;
    std::set<long long> seen;
    double sum = 0;
    int low = 0, high = 0;  // draws in the lowest and the highest quarter
    const long long quarter = (c.max - c.min) / 4;
    for (int i = 0; i < kDraws; ++i) {
      const long long ms = c.draw().count();
      ASSERT_GE(ms, c.min);
      ASSERT_LE(ms, c.max);
      seen.insert(ms);
      sum += static_cast<double>(ms);
      low += ms < c.min + quarter;
      high += ms > c.max - quarter;
    }
    EXPECT_GT(seen.size(), 50u) << "not all equal";
    EXPECT_GT(low, kDraws / 8);
    EXPECT_GT(high, kDraws / 8);
    const double mean = sum / kDraws, mid = (c.min + c.max) / 2.0;
    EXPECT_NEAR(mean, mid, (c.max - c.min) / 20.0);
  }
  // Two clients draw different pauses.
  auto a = UniformPause(4000ms, 6000ms), b = UniformPause(4000ms, 6000ms);
  std::vector<long long> da, db;
  for (int i = 0; i < 8; ++i) da.push_back(a().count()), db.push_back(b().count());
  EXPECT_NE(da, db);
}

TEST(AgentLoop, ApplicationFailureIsRetriedAfterThePause) {
  const struct {
    const char* name;
    bool blockFolder;  // a file where the frpc configuration's folder should be
    bool emptyPassword;
    const char* wantErr;  // whole text, or "" to check the prefix only
  } cases[] = {
      {"unwritable path", true, false, ""},
      {"empty admin password", false, true, "应用配置失败: frpc 本地管理密码为空，请重新初始化配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    if (c.blockFolder) {
      zarn::testing::WriteFile(rig.File("blocker"), "not a folder");
      rig.cfg.FrpcConfigPath = rig.File("blocker/frpc.toml");
    }
    if (c.emptyPassword) rig.cfg.FrpcAdminPassword = "";
    rig.Mock().Publish(Answer(1, 1));
    Agent& a = rig.StartLoop();

    // The old version is asked for again after each failure, one pause apart.
    ASSERT_TRUE(WaitUntil([&] { return rig.ConfigRequests().size() >= 3; }));
    auto requests = rig.ConfigRequests();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i].first, "0");
    EXPECT_GE(requests[2].second - requests[1].second, kFailurePause.count() - 5);

    auto s = a.Snapshot();
    EXPECT_EQ(s.State, "error");
    EXPECT_EQ(s.ConfigVersion, 0);
    EXPECT_FALSE(s.FrpcRunning);
    EXPECT_EQ(s.LastError.rfind("应用配置失败: ", 0), 0u) << s.LastError;
    if (*c.wantErr) {
      EXPECT_EQ(s.LastError, c.wantErr);
    }
    EXPECT_GE(CountEntries(s, s.LastError), 2);
    EXPECT_EQ(CountEntries(s, "客户端认证成功"), 1) << "the token is kept";

    if (c.blockFolder) {
      // Once the folder can be made, the next retry applies.
      fs::remove(rig.File("blocker"));
      ASSERT_TRUE(rig.WaitVersion(1));
    }
  }
}

// A hostile answer or an overlong address cannot make the agent's error text
// (shown in every status answer) or its activity lines large.
TEST(AgentLoop, ErrorTextsAndActivityLinesStayBounded) {
  const std::string big(1024 * 1024, 'a');
  const struct {
    const char* name;
    bool longUrl;  // an unreachable server address 5,000 bytes long
    const char* prefix;
  } cases[] = {
      {"a 1 MB unterminated string in the answer", false, "拉取配置失败: json: "},
      {"a long server address", true, "认证失败: Post \"http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    const zarn::testing::RefusingPort refusing;
    if (c.longUrl) {
      rig.cfg.ServerURL =
          "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/" + std::string(5000, 'x');
    } else {
      rig.Mock().Fault({{"body", "{\"version\":\"" + big}});
    }
    Agent& a = rig.StartLoop();
    ASSERT_TRUE(WaitUntil([&] {
      int n = 0;
      for (const auto& m : Messages(a.Snapshot())) n += m.starts_with(c.prefix);
      return n >= 2;
    }));
    auto s = a.Snapshot();
    EXPECT_TRUE(s.LastError.starts_with(c.prefix)) << s.LastError.substr(0, 200);
    EXPECT_LE(s.LastError.size(), 1100u);
    ASSERT_TRUE(s.Logs);
    for (const auto& e : *s.Logs) EXPECT_LE(e.size(), 1100u);
  }
}

// A password in the server address shows nowhere: not in the error, the
// activity log or the address the page shows; the page's masked address handed
// back to setup keeps the password it hides.
TEST(AgentLoop, PasswordInTheServerAddressIsHidden) {
  AgentRig rig;
  const zarn::testing::RefusingPort refusing;
  const std::string hostPort = "127.0.0.1:" + std::to_string(refusing.Port());
  rig.cfg.ServerURL = "http://alice:S3cretPw@" + hostPort;
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().LastError.starts_with("认证失败: Post"); }));
  auto s = a.Snapshot();
  EXPECT_TRUE(
      s.LastError.starts_with("认证失败: Post \"http://alice:***@" + hostPort + "/api/client/v1/auth\": "))
      << s.LastError;
  EXPECT_EQ(s.ServerURL, "http://alice:***@" + hostPort);
  ASSERT_TRUE(s.Logs);
  for (const auto& e : *s.Logs) EXPECT_EQ(e.find("S3cretPw"), std::string::npos) << e;

  ASSERT_TRUE(a.Setup(s.ServerURL, "c-1", "k-1"));
  EXPECT_EQ(a.Settings().ServerURL, "http://alice:S3cretPw@" + hostPort);
  ASSERT_TRUE(a.Setup("http://alice:Other@" + hostPort, "c-1", "k-1"));
  EXPECT_EQ(a.Settings().ServerURL, "http://alice:Other@" + hostPort);
}

// The server's clock 3 h behind this one: its 1 h tokens have "expired" here
// the moment they arrive. Counted from their receipt by the server's own time,
// one serves every request.
TEST(AgentLoop, SkewedClocksDoNotMakeEveryRequestAuthenticate) {
  AgentRig rig({"--hold-ms", "50"});
  rig.Mock().Settings({{"clock_offset_s", -3 * 3600}, {"token_ttl", 3600}});
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  ASSERT_TRUE(WaitUntil([&] { return rig.Mock().State().value("config_requests", 0) >= 6; }));
  EXPECT_EQ(rig.AuthRequests(), 1);
  EXPECT_EQ(CountEntries(a.Snapshot(), "客户端认证成功"), 1);
}

TEST(AgentLoop, UnauthorizedAnswerDropsTheTokenAndTheNextPassAuthenticates) {
  AgentRig rig({"--hold-ms", "100"});
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  ASSERT_EQ(rig.AuthRequests(), 1);
  rig.Mock().Control("POST", "/_control/revoke");

  ASSERT_TRUE(WaitUntil([&] { return CountEntries(a.Snapshot(), "客户端认证成功") == 2; }));
  auto s = a.Snapshot();
  EXPECT_EQ(CountEntries(s, "拉取配置失败: 服务端返回 401"), 1);
  EXPECT_EQ(rig.AuthRequests(), 2);
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().State == "running"; }));
  EXPECT_EQ(a.Snapshot().LastError, "");
}

TEST(AgentLoop, ReconnectOnAStoppedAgentStartsFrpcAndResumes) {
  AgentRig rig({"--hold-ms", "200"});
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  a.StopTunnel();
  EXPECT_FALSE(rig.Frpc().Running());
  EXPECT_EQ(a.Snapshot().State, "stopped");

  a.Reconnect();
  EXPECT_TRUE(rig.Frpc().Running()) << "started before Reconnect returns";
  auto s = a.Snapshot();
  EXPECT_TRUE(s.State == "connecting" || s.State == "running") << s.State;
  ASSERT_TRUE(WaitUntil([&] { return CountEntries(a.Snapshot(), "客户端认证成功") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().State == "running"; }));
  const auto msgs = Messages(a.Snapshot());
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "已停止本地 frpc"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "正在重新连接服务端"), 1);
}

TEST(AgentLoop, SetupWithAFailingSaveStillConnects) {
  AgentRig rig;
  rig.cfg.ClientID.clear();
  rig.cfg.ClientKey.clear();
  rig.cfg.ServerURL.clear();
  zarn::testing::WriteFile(rig.File("blocker"), "not a folder");
  rig.cfg.ConfigPath = rig.File("blocker/zarn-client.toml");
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().State == "unconfigured"; }));
  EXPECT_EQ(rig.AuthRequests(), 0);

  auto saved = a.Setup(" " + rig.Mock().Url() + "/// ", "\tc-1 ", "k-1\n");
  ASSERT_FALSE(saved);
  auto s = a.Snapshot();
  EXPECT_EQ(s.ServerURL, rig.Mock().Url());
  EXPECT_EQ(s.ClientID, "c-1");
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(CountEntries(s, "已保存连接配置，正在连接服务端"), 0);
  ASSERT_TRUE(rig.WaitVersion(1));
}

TEST(AgentRun, StopWhileTheServerHoldsARequestReturnsAtOnceAndStopsFrpc) {
  AgentRig rig({"--hold-ms", "30000"});
  rig.Mock().Publish(Answer(1, 1));
  rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  ASSERT_TRUE(rig.Mock().WaitHeld(1));
  const auto pid = rig.Frpc().ProcessId();

  const auto t0 = std::chrono::steady_clock::now();
  rig.StopLoop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(rig.Frpc().Running());
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(zarn::testing::CountProcesses(rig.cfg.FrpcConfigPath), 0);
}

// An exception that escapes one of our threads is logged as an error with its
// text and ends the run: the panel stops, the agent loop stops frpc, and the
// run returns the failure (the program then exits with 1).
TEST(AgentRun, ExceptionInAThreadEndsTheRunWithFrpcStopped) {
  const struct {
    const char* thread;
    bool whileFrpcRuns;  // the loop itself throws once frpc runs, else the thread at its start
    const char* text;
  } cases[] = {
      {"agent", false, "injected failure"},       {"frpc-stdout", false, "injected failure"},
      {"frpc-stderr", false, "injected failure"}, {"frpc-wait", false, "injected failure"},
      {"agent", true, "pause source broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.thread) + (c.whileFrpcRuns ? " while frpc runs" : ""));
    AgentRig rig({"--hold-ms", "200"});
    ProcessLogTo processLog(rig.File("process.log"));
    const std::string& logPath = processLog.Path();
    rig.Mock().Publish(Answer(1, 1));
    rig.cfg.PanelAddr = "127.0.0.1";
    rig.cfg.PanelPort = 0;
    std::atomic<bool> armed{false};
    if (c.whileFrpcRuns) {
      rig.timings.failurePause = [&armed]() -> std::chrono::milliseconds {
        if (armed) throw std::runtime_error("pause source broke");
        return kFailurePause;
      };
    } else {
      threads::testing::ThrowInNextBody(c.thread);
    }
    Agent& a = rig.Make();
    panel::App app(rig.cfg, a);
    Status result;
    std::atomic<bool> done{false};
    std::jthread runner([&] {
      result = app::RunAgentAndPanel(a, app, {});  // nothing from outside ends this run
      done = true;
    });
    std::int64_t pid = 0;
    if (c.whileFrpcRuns) {
      ASSERT_TRUE(rig.WaitVersion(1));
      pid = rig.Frpc().ProcessId();
      armed = true;
      rig.Mock().Fault({{"status", 500}});  // the next request fails, and the pause is drawn
    } else if (std::string(c.thread) != "agent") {
      ASSERT_TRUE(WaitUntil([&] { return rig.Frpc().ProcessId() != 0 || done; }));
      pid = rig.Frpc().ProcessId();
    }
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 15s));
    runner.join();
    processLog.Stop();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "线程 " + std::string(c.thread) + " 异常结束: " + c.text);
    EXPECT_FALSE(rig.Frpc().Running());
    if (pid) {
      EXPECT_FALSE(ProcessAlive(pid));
    }
    const std::string text = ReadFile(logPath);
    EXPECT_NE(
        text.find("level=ERROR msg=线程异常结束 thread=" + std::string(c.thread) + " err=\"" + c.text + "\""),
        std::string::npos)
        << text;
  }
}

TEST(AgentSetup, TrimsAndValidates) {
  constexpr const char* kEmpty = "服务端地址、客户端 ID、客户端密钥均不能为空";
  constexpr const char* kForm = "服务端地址格式不正确，应为 http(s)://主机[:端口][/路径]";
  const struct {
    const char *url, *id, *key;
    const char *wantUrl, *wantId, *wantKey;  // nullptr: refused with wantError
    const char* wantError = nullptr;
  } cases[] = {
      {"  http://mgmt.example:8080/// ", " id-1 ", "\tkey\r\n", "http://mgmt.example:8080", "id-1", "key"},
      {"\u3000https://m.example/\u3000", "\u00a0id\u00a0", "key", "https://m.example", "id", "key"},
      {"http://m.example/a/", "客户端", "密钥 ", "http://m.example/a", "客户端", "密钥"},
      {"http://m.example", "id", "   ", nullptr, nullptr, nullptr, kEmpty},
      {" /// ", "id", "key", nullptr, nullptr, nullptr, kEmpty},
      {"http://m.example", "", "key", nullptr, nullptr, nullptr, kEmpty},
      // Saved, each of these would fail every pass ("unsupported protocol scheme" and the like).
      {"127.0.0.1:18801", "id", "key", nullptr, nullptr, nullptr, kForm},
      {"ftp://m.example", "id", "key", nullptr, nullptr, nullptr, kForm},
      {"http://", "id", "key", nullptr, nullptr, nullptr, kForm},
      {"http://m.example:99999", "id", "key", nullptr, nullptr, nullptr, kForm},
      {"http://m.example/?a=1", "id", "key", nullptr, nullptr, nullptr, kForm},
      {"http://m example", "id", "key", nullptr, nullptr, nullptr, kForm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + "|" + c.id + "|" + c.key);
    zarn::testing::Sandbox dir;
    config::Config cfg;
    cfg.ServerURL = "http://old";
    cfg.ClientID = "old-id";
    cfg.ClientKey = "old-key";
    cfg.FrpcConfigPath = dir.File("frpc.toml");
    cfg.ConfigPath = dir.File("zarn-client.toml");
    Agent a(cfg, ShortTimings());
    auto r = a.Setup(c.url, c.id, c.key);
    auto s = a.Snapshot();
    if (!c.wantUrl) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantError);
      EXPECT_EQ(a.Settings().ServerURL, "http://old");
      EXPECT_EQ(a.Settings().ClientID, "old-id");
      EXPECT_EQ(a.Settings().ClientKey, "old-key");
      EXPECT_EQ(s.State, "unconfigured");
      EXPECT_FALSE(s.Logs);
      EXPECT_FALSE(fs::exists(cfg.ConfigPath));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(a.Settings().ServerURL, c.wantUrl);
    EXPECT_EQ(a.Settings().ClientID, c.wantId);
    EXPECT_EQ(a.Settings().ClientKey, c.wantKey);
    EXPECT_EQ(s.State, "connecting");
    EXPECT_EQ(Messages(s), std::vector<std::string>{"已保存连接配置，正在连接服务端"});
    auto loaded = config::Load(cfg.ConfigPath);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->ServerURL, c.wantUrl);
    EXPECT_EQ(loaded->ClientKey, c.wantKey);
  }
}

// The version applied for one server or client ID means nothing to another: after
// a switch the next request asks for version 0, so a new server whose current
// version happens to be the same still sends its configuration.
TEST(AgentSetup, SwitchingServerOrClientIdAsksForVersionZero) {
  const struct {
    const char* name;
    bool otherServer;
    const char *id, *key;
    const char* wantAsked;
  } cases[] = {
      {"server URL", true, "c-1", "k-1", "0"},
      {"client ID", false, "c-2", "k-1", "0"},
      {"client key only", false, "c-1", "k-2", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig({"--hold-ms", "300"});
    rig.Mock().Publish(Answer(5, 1));
    Agent& a = rig.StartLoop();
    ASSERT_TRUE(rig.WaitVersion(5));

    mgmttest::MockServer other({"--hold-ms", "300"});
    mgmttest::MockServer& next = c.otherServer ? other : rig.Mock();
    ASSERT_TRUE(next.Ok());
    next.Settings({{"client_id", c.id}, {"client_key", c.key}});
    next.Publish(Answer(5, 2));  // the same version number, other rules
    next.Control("DELETE", "/_control/requests");
    ASSERT_TRUE(a.Setup(next.Url(), c.id, c.key));

    // The first request made with a token for the new settings; one sent just
    // before the setup may still reach the server after it was cleared.
    std::string asked;
    ASSERT_TRUE(WaitUntil([&] {
      bool authed = false;
      for (const auto& r : next.Requests()) {
        const std::string path = r.value("path", "");
        if (path == "/api/client/v1/auth") {
          auto body = json::parse(r.value("body", ""), nullptr, false);
          authed = body.is_object() && body.value("client_id", "") == c.id &&
                   body.value("client_key", "") == c.key;
        } else if (authed && path == "/api/client/v1/config") {
          asked = r["query"].value("version", "");
          return true;
        }
      }
      return false;
    }));
    EXPECT_EQ(asked, c.wantAsked);
    if (std::string(c.wantAsked) == "0") {
      EXPECT_TRUE(WaitUntil([&] {
        auto s = a.Snapshot();
        return s.ConfigVersion == 5 && s.Proxies.size() == 2 && s.State == "running";
      })) << "the new server's configuration is applied";
    }
    rig.StopLoop();
  }
}

// A setup naming another server, or a reconnect, does not wait for the pass
// under way: neither a configuration request the old server holds (here up to
// the 20 s request limit) nor a failure pause (here 60 s). The next server is
// asked, or the same one authenticated anew, well before either would end.
TEST(AgentSetup, SetupAndReconnectCutThePassUnderWayShort) {
  const struct {
    const char* name;
    bool held;  // true: the old server holds the request; false: the loop is in a failure pause
    bool reconnect;
  } cases[] = {
      {"setup while a request is held", true, false},
      {"setup during the failure pause", false, false},
      {"reconnect while a request is held", true, true},
      {"reconnect during the failure pause", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig({"--hold-ms", "60000"});
    rig.timings.failurePause = [] { return 60s; };
    mgmttest::MockServer other({"--hold-ms", "60000"});
    ASSERT_TRUE(other.Ok());
    rig.Mock().Publish(Answer(1, 1));
    other.Publish(Answer(1, 1));
    if (!c.held) rig.Mock().Fault({{"route", "auth"}, {"status", 500}});
    Agent& a = rig.StartLoop();
    if (c.held) {
      ASSERT_TRUE(rig.WaitVersion(1));
      ASSERT_TRUE(rig.Mock().WaitHeld(1));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().LastError == "认证失败: 服务端返回 500"; }));
      rig.Mock().Control("DELETE", "/_control/fault");
    }
    const int authsBefore = rig.AuthRequests();
    const auto before = std::chrono::steady_clock::now();
    if (c.reconnect) {
      a.Reconnect();
      ASSERT_TRUE(WaitUntil([&] { return rig.AuthRequests() > authsBefore; }, 15s));
    } else {
      ASSERT_TRUE(a.Setup(other.Url(), "c-1", "k-1"));
      ASSERT_TRUE(WaitUntil([&] { return other.State().value("auth_requests", 0) >= 1; }, 15s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    // The request cut short is no failure of the pass.
    for (const auto& m : Messages(a.Snapshot()))
      EXPECT_EQ(m.find("context canceled"), std::string::npos) << m;
    rig.StopLoop();
  }
}

// frpc writing 30 MB without a line feed: the panel's log answer, the
// diagnostics' source, stays under 1 MiB.
TEST(AgentLogs, OutputWithoutLineFeedsKeepsTheLogAnswerSmall) {
  AgentRig rig({"--hold-ms", "10000"}, {{"FAKE_FRPC_PRINT_NOLF", "30000000"}});
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1, 20s));
  ASSERT_TRUE(rig.WaitFrpcReady());  // it writes the 30 MB before it reads its file
  auto lines = a.Logs();
  ASSERT_TRUE(lines);
  EXPECT_LT(panel::LinesJSON(lines).size(), 1024u * 1024);
  for (const auto& l : *lines) EXPECT_LE(l.size(), utf8::kMaxTextBytes + 3);
}

TEST(AgentSnapshot, BeforeAnyConfiguration) {
  const struct {
    const char *id, *key;
    bool configured;
  } cases[] = {{"", "", false}, {"id", "", false}, {"", "key", false}, {"id", "key", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "|" + c.key);
    config::Config cfg;
    cfg.ServerURL = "http://m.example";
    cfg.ClientID = c.id;
    cfg.ClientKey = c.key;
    Agent a(cfg, ShortTimings());
    auto s = a.Snapshot();
    EXPECT_EQ(s.Configured, c.configured);
    EXPECT_EQ(s.ServerURL, "http://m.example");
    EXPECT_EQ(s.ClientID, c.id);
    EXPECT_EQ(s.State, "unconfigured");
    EXPECT_EQ(s.LastSync, "");
    EXPECT_EQ(s.ConfigVersion, 0);
    EXPECT_TRUE(s.Proxies.empty());
    EXPECT_FALSE(s.Logs.has_value());
    EXPECT_FALSE(s.FrpcRunning);
    EXPECT_FALSE(a.Logs().has_value());
  }
}

TEST(AgentSnapshot, JoinsRulesWithWhatFrpcReports) {
  // frpc reports p1 running, web with an empty status and an error, and a rule
  // that is not configured; p3 is configured but not reported.
  const std::string status =
      R"({"tcp":[{"name":"p1","type":"tcp","status":"running","err":"","local_addr":"","plugin":"","remote_addr":""},)"
      R"({"name":"ghost","type":"tcp","status":"running","err":"","local_addr":"","plugin":"","remote_addr":""}],)"
      R"("http":[{"name":"web","type":"http","status":"","err":"port taken","local_addr":"","plugin":"","remote_addr":""}]})";
  AgentRig rig({"--hold-ms", "10000"}, {{"FAKE_FRPC_STATUS_BODY", status}, {"FAKE_FRPC_PRINT_LINES", "2"}});
  json answer = Answer(7, 0);
  answer["proxies"] = json::array({Proxy("p1", 22, 6001),
                                   {{"name", "web"},
                                    {"type", "http"},
                                    {"local_ip", "10.0.0.5"},
                                    {"local_port", 8080},
                                    {"custom_domains", {"a.example", "b.example"}}},
                                   Proxy("p3", 3389)});
  rig.Mock().Publish(answer);
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(7));
  ASSERT_TRUE(rig.WaitFrpcReady());

  auto s = a.Snapshot();
  EXPECT_TRUE(std::regex_match(s.LastSync, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << s.LastSync;
  ASSERT_EQ(s.Proxies.size(), 3u);
  const struct {
    const char *name, *type, *local;
    std::int64_t remote;
    const char *domain, *status, *error;
  } want[] = {{"p1", "tcp", "127.0.0.1:22", 6001, "", "running", ""},
              {"web", "http", "10.0.0.5:8080", 0, "a.example,b.example", "", "port taken"},
              {"p3", "tcp", "127.0.0.1:3389", 0, "", "unknown", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& v = s.Proxies[i];
    EXPECT_EQ(v.Name, want[i].name);
    EXPECT_EQ(v.Type, want[i].type);
    EXPECT_EQ(v.Local, want[i].local);
    EXPECT_EQ(v.RemotePort, want[i].remote);
    EXPECT_EQ(v.CustomDomain, want[i].domain);
    EXPECT_EQ(v.Status, want[i].status) << v.Name;
    EXPECT_EQ(v.Error, want[i].error) << v.Name;
  }

  // Logs(): the activity log, then frpc's output, its own log lines among it.
  std::optional<std::vector<std::string>> logs;
  ASSERT_TRUE(WaitUntil([&] {
    logs = a.Logs();
    return logs && std::ranges::any_of(
                       *logs, [](const std::string& l) { return l.ends_with("[p1] start proxy success"); });
  }));
  ASSERT_GE(logs->size(), 5u);
  EXPECT_TRUE(IsEntry((*logs)[0], "客户端认证成功"));
  EXPECT_TRUE(IsEntry((*logs)[1], "配置已应用，版本 7，代理数 3"));
  EXPECT_EQ((*logs)[2], "fake frpc line 1");
  EXPECT_EQ((*logs)[3], "fake frpc line 2");

  // frpc not running: every row "stopped", and the stopped flag shows.
  a.StopTunnel();
  s = a.Snapshot();
  EXPECT_EQ(s.State, "stopped");
  EXPECT_FALSE(s.FrpcRunning);
  EXPECT_EQ(s.ConfigVersion, 7);
  for (const auto& v : s.Proxies) {
    EXPECT_EQ(v.Status, "stopped") << v.Name;
    EXPECT_EQ(v.Error, "") << v.Name;
  }
}

TEST(AgentSnapshot, AdminApiFailureShowsUnknownAndNoError) {
  AgentRig rig({"--hold-ms", "10000"}, {{"FAKE_FRPC_STATUS_BODY", "not json"}});
  rig.Mock().Publish(Answer(1, 2));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  auto s = a.Snapshot();
  ASSERT_EQ(s.Proxies.size(), 2u);
  for (const auto& v : s.Proxies) {
    EXPECT_EQ(v.Status, "unknown");
    EXPECT_EQ(v.Error, "");
  }
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.FrpcError, "");
}

// While frpc has lost frps (its status answer lists no proxy at all) its
// tunnels are down though frpc runs: the state and every row say so, and
// they read "running" again once frpc is back with frps.
TEST(AgentSnapshot, FrpsLostWhileFrpcRunsIsShown) {
  AgentRig rig({"--hold-ms", "10000"}, {{"FAKE_FRPC_RECONNECT_MS", "200"}});
  rig.timings.statusReuse = 0ms;
  rig.Mock().Publish(Answer(1, 2));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  auto allRows = [&](const std::string& status) {
    auto s = a.Snapshot();
    return s.Proxies.size() == 2 && s.Proxies[0].Status == status && s.Proxies[1].Status == status;
  };
  ASSERT_TRUE(WaitUntil([&] { return allRows("running"); }));

  rig.WriteKnobs({{"FAKE_FRPC_RECONNECT_MS", "200"}, {"FAKE_FRPC_FRPS_UNREACHABLE", "1"}});
  ASSERT_TRUE(WaitUntil([&] { return allRows("disconnected"); }));
  auto s = a.Snapshot();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.LastError, "frpc 未连接到 frps（frps 不可达或拒绝登录），正在自动重连，隧道暂不可用");
  EXPECT_TRUE(s.FrpcRunning);
  for (const auto& v : s.Proxies) EXPECT_EQ(v.Error, "frpc 未连接到 frps") << v.Name;
  EXPECT_EQ(a.Metrics().state, "error");

  rig.WriteKnobs({{"FAKE_FRPC_RECONNECT_MS", "200"}});
  ASSERT_TRUE(WaitUntil([&] { return allRows("running"); }));
  s = a.Snapshot();
  EXPECT_EQ(s.State, "running");
  EXPECT_EQ(s.LastError, "");
}

// Stopping frpc is no failure, whether the operator stops the tunnel or the
// agent restarts frpc for settings a reload does not apply.
TEST(AgentSnapshot, StoppingFrpcLeavesNoError) {
  AgentRig rig({"--hold-ms", "10000"});
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  ASSERT_TRUE(rig.WaitFrpcReady());
  ASSERT_TRUE(rig.Mock().WaitHeld(1));
  rig.Mock().Publish(Answer(2, 1, 7001));  // another frps port: a restart
  ASSERT_TRUE(rig.WaitVersion(2));
  // The supervision, too, knows the restart's stop for ours: no error, no start of its own.
  std::this_thread::sleep_for(2 * kFailurePause);
  auto s = a.Snapshot();
  EXPECT_EQ(s.FrpcError, "");
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(CountEntries(s, "frpc 已重新启动"), 0);
  for (const auto& m : Messages(s)) EXPECT_FALSE(m.starts_with("frpc 意外退出")) << m;
  EXPECT_EQ(a.Metrics().frpcRestarts, 1u);
  EXPECT_EQ(a.Metrics().frpcStarts, 1u);

  a.StopTunnel();
  s = a.Snapshot();
  EXPECT_EQ(s.State, "stopped");
  EXPECT_FALSE(s.FrpcRunning);
  EXPECT_EQ(s.FrpcError, "");
  EXPECT_EQ(s.LastError, "");
  // Nor does the supervision take the stop for an exit.
  std::this_thread::sleep_for(2 * kFailurePause);
  EXPECT_FALSE(rig.Frpc().Running());
  EXPECT_EQ(a.Snapshot().LastError, "");
}

// The process log tells of each failure once when it begins (not at every
// pass), again after a while with how often it was seen, and of its end;
// frpc's own end and its restart as well.
TEST(AgentLog, FailuresAreLoggedOnceRecalledAndTheirEndTold) {
  AgentRig rig({"--hold-ms", "10000"});
  rig.cfg.ClientKey = "wrong-key";
  rig.timings.failureRecall = 1000ms;
  ProcessLogTo processLog(rig.File("process.log"));
  const std::string& logPath = processLog.Path();
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  auto count = [&](const std::string& needle) {
    const std::string text = ReadFile(logPath);
    int n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil(
      [&] { return count("level=WARN msg=\"故障仍未恢复: 认证失败: 服务端返回 401\" count=") >= 1; }, 10s))
      << ReadFile(logPath);
  EXPECT_GE(rig.AuthRequests(), 3);
  EXPECT_EQ(count("level=WARN msg=\"认证失败: 服务端返回 401\""), 1) << ReadFile(logPath);

  ASSERT_TRUE(a.Setup(rig.cfg.ServerURL, "c-1", "k-1"));
  ASSERT_TRUE(rig.WaitVersion(1));
  EXPECT_EQ(count("level=INFO msg=已恢复正常 after=\"认证失败: 服务端返回 401\""), 1) << ReadFile(logPath);

  ASSERT_TRUE(rig.WaitFrpcReady());
  const auto pid = rig.Frpc().ProcessId();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return rig.Frpc().Running() && rig.Frpc().ProcessId() != pid; }));
  ASSERT_TRUE(WaitUntil([&] {
    return count("level=INFO msg=已恢复正常 after=\"frpc 意外退出: signal: killed\"") == 1;
  })) << ReadFile(logPath);
  EXPECT_EQ(count("level=WARN msg=\"frpc 意外退出: signal: killed\""), 1) << ReadFile(logPath);
}

// The stand-in's list of the admin requests it answered.
std::string RequestLog(const AgentRig& rig) {
  return rig.File("data/frpc-requests.txt");
}

// How many status requests the stand-in frpc has answered (RequestLog).
int StatusCalls(const AgentRig& rig) {
  const std::string text = ReadFile(RequestLog(rig));
  const std::string line = "GET /api/status\n";
  int n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Snapshots taken while frpc is being asked wait for that one answer, even
// with no reuse afterwards.
TEST(AgentSnapshot, ConcurrentSnapshotsShareOneAdminCall) {
  AgentRig rig({"--hold-ms", "10000"});
  rig.WriteKnobs({{"FAKE_FRPC_ADMIN_DELAY_MS", "600"}, {"FAKE_FRPC_REQUEST_LOG", RequestLog(rig)}});
  rig.timings.statusReuse = 0ms;
  rig.Mock().Publish(Answer(1, 2));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1, 10s));
  ASSERT_TRUE(rig.WaitFrpcReady());
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().Proxies[0].Status == "running"; }, 10s));

  const int before = StatusCalls(rig);
  constexpr int kCallers = 8;
  std::atomic<int> ready{0};
  std::vector<std::string> seen(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        ++ready;
        while (ready < kCallers) std::this_thread::yield();
        seen[i] = a.Snapshot().Proxies[1].Status;
      });
    }
  }
  EXPECT_EQ(StatusCalls(rig) - before, 1);
  for (const auto& st : seen) EXPECT_EQ(st, "running");
  // Nothing is reused once the call is over.
  EXPECT_FALSE(a.SnapshotIfReady().has_value());
  (void)a.Snapshot();
  EXPECT_EQ(StatusCalls(rig) - before, 2);
}

// frpc's admin port accepts but never answers (its limit is 5 s): snapshots
// answer once their short wait is over, five at once included, with the
// states unknown, none having been reported yet.
TEST(AgentSnapshot, HungAdminApiDoesNotHoldSnapshots) {
  AgentRig rig({"--hold-ms", "10000"}, {{"FAKE_FRPC_ADMIN_HANG", "1"}});
  rig.timings.statusWait = 500ms;
  rig.timings.statusReuse = 0ms;  // each burst of readers meets a call of its own
  rig.Mock().Publish(Answer(1, 2));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1, 20s));
  constexpr int kReaders = 5;
  std::vector<std::chrono::steady_clock::duration> took(kReaders);
  std::vector<agent::Snapshot> seen(kReaders);
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        seen[i] = a.Snapshot();
        took[i] = std::chrono::steady_clock::now() - start;
      });
    }
  }
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_LT(took[i], 4s) << "reader " << i;  // well before the admin call's 5 s limit
    ASSERT_EQ(seen[i].Proxies.size(), 2u);
    for (const auto& v : seen[i].Proxies) EXPECT_EQ(v.Status, "unknown");
    EXPECT_EQ(seen[i].ProxiesAsOf, "");
  }
  const auto start = std::chrono::steady_clock::now();
  (void)a.Metrics();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A slow admin API: a snapshot that cannot wait for the call under way shows
// frpc's last answer, marked with its time.
TEST(AgentSnapshot, SlowAdminApiShowsTheLastKnownStatesMarked) {
  AgentRig rig({"--hold-ms", "10000"}, {{"FAKE_FRPC_ADMIN_DELAY_MS", "1500"}});
  rig.timings.statusWait = 200ms;
  rig.timings.statusReuse = 0ms;
  rig.Mock().Publish(Answer(1, 2));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1, 20s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto s = a.Snapshot();
        return !s.ProxiesAsOf.empty() && s.Proxies[0].Status == "running";
      },
      20s));
  auto s = a.Snapshot();
  ASSERT_EQ(s.Proxies.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(s.ProxiesAsOf, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << s.ProxiesAsOf;
  EXPECT_NE(panel::SnapshotJSON(s).find("\"proxies_as_of\":\"" + s.ProxiesAsOf + "\""), std::string::npos);
}

// frpc's answer serves later snapshots for a while, but not past an operator's
// action or an applied configuration.
TEST(AgentSnapshot, ReusedAnswerIsDroppedByActionsAndApplications) {
  AgentRig rig;
  rig.WriteKnobs({{"FAKE_FRPC_REQUEST_LOG", RequestLog(rig)}});
  rig.timings.statusReuse = 1h;
  rig.Mock().Publish(Answer(1, 2));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1, 10s));
  ASSERT_TRUE(rig.WaitFrpcReady());
  (void)a.Snapshot();
  int calls = StatusCalls(rig);
  for (int i = 0; i < 3; ++i) (void)a.Snapshot();
  EXPECT_EQ(StatusCalls(rig), calls) << "a fresh answer is reused";
  const auto ready = a.SnapshotIfReady();
  ASSERT_TRUE(ready.has_value()) << "a fresh answer is at hand";
  ASSERT_EQ(ready->Proxies.size(), 2u);
  EXPECT_EQ(ready->Proxies[1].Status, a.Snapshot().Proxies[1].Status);
  EXPECT_EQ(StatusCalls(rig), calls);

  const struct {
    const char* what;
    std::function<void()> act;
  } drops[] = {
      {"start", [&] { a.StartTunnel(); }},
      {"reconnect", [&] { a.Reconnect(); }},
      {"setup", [&] { ASSERT_TRUE(a.Setup(rig.cfg.ServerURL, "c-1", "k-1").has_value()); }},
      {"applied configuration",
       [&] {
         rig.Mock().Publish(Answer(2, 3));
         ASSERT_TRUE(WaitUntil(
             [&] {
               auto logs = a.Logs();
               return logs && std::ranges::any_of(*logs, [](const std::string& e) {
                        return IsEntry(e, "配置已应用，版本 2，代理数 3");
                      });
             },
             10s));
       }},
  };
  for (const auto& d : drops) {
    d.act();
    ASSERT_TRUE(rig.WaitFrpcReady());
    const int asked = StatusCalls(rig);  // WaitFrpcReady asks frpc itself
    EXPECT_FALSE(a.SnapshotIfReady().has_value()) << "after " << d.what;
    (void)a.Snapshot();
    EXPECT_EQ(StatusCalls(rig) - asked, 1) << "after " << d.what;
    EXPECT_TRUE(a.SnapshotIfReady().has_value()) << "after " << d.what;
  }
  // Stopped: no call at all, and the rows say so.
  a.StopTunnel();
  calls = StatusCalls(rig);
  for (const auto& v : a.Snapshot().Proxies) EXPECT_EQ(v.Status, "stopped");
  const auto stopped = a.SnapshotIfReady();
  ASSERT_TRUE(stopped.has_value()) << "nothing to ask a stopped frpc";
  for (const auto& v : stopped->Proxies) EXPECT_EQ(v.Status, "stopped");
  EXPECT_EQ(StatusCalls(rig), calls);
}

TEST(AgentSnapshot, ActivityLogKeepsTheLast200Entries) {
  zarn::testing::Sandbox dir;
  config::Config cfg;
  cfg.FrpcBin = zarn::testing::kFakeFrpc;
  cfg.FrpcConfigPath = dir.File("frpc.toml");  // not there: the restart fails, which is fine here
  cfg.LogFile = dir.File("zarn-client.log");
  Agent a(cfg, ShortTimings());
  a.Reconnect();  // the oldest entry, told apart from the rest
  for (int i = 0; i < 199; ++i) a.StopTunnel();
  auto full = a.Snapshot();
  ASSERT_TRUE(full.Logs);
  ASSERT_EQ(full.Logs->size(), 200u);
  EXPECT_TRUE(IsEntry(full.Logs->front(), "正在重新连接服务端"));
  // One more: the oldest goes, the newest is last.
  a.StopTunnel();
  auto s = a.Snapshot();
  ASSERT_TRUE(s.Logs);
  EXPECT_EQ(s.Logs->size(), 200u);
  EXPECT_EQ(CountEntries(s, "正在重新连接服务端"), 0);
  EXPECT_EQ(CountEntries(s, "已停止本地 frpc"), 200);
}

TEST(AgentSnapshot, LastSyncFormat) {
  // 2024-05-06 02:20:30.750 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714962030750LL));
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {{"<+08>-8", "2024-05-06T10:20:30+08:00"},
               {"UTC0", "2024-05-06T02:20:30Z"},
               {"<-0330>3:30", "2024-05-05T22:50:30-03:30"}};
  for (const auto& c : cases) {
    const zarn::testing::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatRfc3339Local(t), c.want) << c.tz;
  }
}

// The panel's /metrics answer over the real agent, read by the Prometheus parser.
// One sample's value read straight off the panel's /metrics text, for waiting
// on a figure without starting the Prometheus parser every few milliseconds
// (the checks then read the text with that parser): the line that is `series`
// (name and labels as written) and its value.
std::optional<double> QuickValue(panel::App& app, const std::string& series) {
  const panel::Response res = app.Handle({"GET", "/metrics", {{"Host", "127.0.0.1:7400"}}, ""});
  std::istringstream in(res.body);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

zarn::testing::ParsedMetrics Scrape(panel::App& app) {
  panel::Request req{"GET", "/metrics", {{"Host", "127.0.0.1:7400"}}, ""};
  const panel::Response res = app.Handle(req);
  EXPECT_EQ(res.status, 200);
  auto parsed = zarn::testing::ParseMetrics(res.body);
  EXPECT_EQ(parsed.error, "") << res.body;
  return parsed;
}

TEST(AgentMetrics, FiguresFollowSyncsReloadsAndAFailedAuthentication) {
  AgentRig rig({"--hold-ms", "300"});
  rig.Mock().Publish(Answer(1, 2));
  Agent& a = rig.StartLoop();
  panel::App app(rig.cfg, a);
  ASSERT_TRUE(rig.WaitVersion(1));
  ASSERT_TRUE(rig.WaitFrpcReady());
  // frpc reports its proxies once it has set them up.
  ASSERT_TRUE(WaitUntil([&] { return QuickValue(app, "zarn_proxies{status=\"running\"}") == 2; }))
      << ReadFile(rig.RecordPath());

  auto m = Scrape(app);
  EXPECT_EQ(m.Value("zarn_agent_state", {{"state", "running"}}), 1);
  EXPECT_EQ(m.Value("zarn_agent_state", {{"state", "error"}}), 0);
  EXPECT_EQ(m.Value("zarn_config_version"), 1);
  EXPECT_EQ(m.Value("zarn_frpc_running"), 1);
  EXPECT_EQ(m.Value("zarn_proxies", {{"status", "running"}}), 2);
  EXPECT_EQ(m.Value("zarn_auth_total"), 1);
  EXPECT_EQ(m.Value("zarn_auth_failures_total"), 0);
  EXPECT_EQ(m.Value("zarn_config_requests_total", {{"outcome", "new"}}), 1);
  EXPECT_EQ(m.Value("zarn_config_requests_total", {{"outcome", "failed"}}), 0);
  EXPECT_EQ(m.Value("zarn_frpc_starts_total"), 1);
  EXPECT_EQ(m.Value("zarn_frpc_restarts_total"), 0);
  EXPECT_EQ(m.Value("zarn_frpc_reloads_total"), 0);
  const double synced = m.Value("zarn_last_sync_timestamp_seconds").value_or(0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(synced, now - 60);
  EXPECT_LE(synced, now + 1);
  const double started = m.Value("process_start_time_seconds").value_or(0);
  EXPECT_GT(started, now - 24 * 3600);
  EXPECT_LE(started, now + 1);
  EXPECT_GT(m.Value("process_resident_memory_bytes").value_or(0), 1 << 20);

  // Only the proxy list changes: one reload, no new process.
  rig.Mock().Publish(Answer(2, 3));
  ASSERT_TRUE(rig.WaitVersion(2));
  ASSERT_TRUE(WaitUntil(
      [&] { return QuickValue(app, "zarn_config_requests_total{outcome=\"unchanged\"}").value_or(0) >= 1; }));
  m = Scrape(app);
  EXPECT_EQ(m.Value("zarn_config_version"), 2);
  EXPECT_EQ(m.Value("zarn_config_requests_total", {{"outcome", "new"}}), 2);
  EXPECT_EQ(m.Value("zarn_frpc_reloads_total"), 1);
  EXPECT_EQ(m.Value("zarn_frpc_reload_failures_total"), 0);
  EXPECT_EQ(m.Value("zarn_frpc_starts_total"), 1);

  // The server forgets the token and no longer takes the key: one refused
  // request, then a refused authentication.
  rig.Mock().Settings({{"client_key", "another-key"}});
  rig.Mock().Control("POST", "/_control/revoke");
  ASSERT_TRUE(WaitUntil([&] { return QuickValue(app, "zarn_auth_failures_total").value_or(0) >= 1; }));
  m = Scrape(app);
  EXPECT_EQ(m.Value("zarn_agent_state", {{"state", "error"}}), 1);
  EXPECT_EQ(m.Value("zarn_agent_state", {{"state", "running"}}), 0);
  EXPECT_GE(m.Value("zarn_auth_total"), 2);
  EXPECT_EQ(m.Value("zarn_config_requests_total", {{"outcome", "failed"}}), 1);
  EXPECT_EQ(m.Value("zarn_config_version"), 2) << "the applied configuration stays";
  EXPECT_EQ(m.Value("zarn_frpc_running"), 1);

  a.StopTunnel();
  m = Scrape(app);
  EXPECT_EQ(m.Value("zarn_agent_state", {{"state", "stopped"}}), 1);
  EXPECT_EQ(m.Value("zarn_frpc_running"), 0);
  EXPECT_EQ(m.Value("zarn_proxies", {{"status", "stopped"}}), 3);
  EXPECT_FALSE(m.Value("zarn_proxies", {{"status", "running"}}));
}

// The local service behind each proxy as the agent checks it: down, back up
// within the check period, the reasons and remote addresses on the rows, the
// counts in /metrics, and nothing checked once the tunnel is stopped.
TEST(AgentSnapshot, LocalServiceChecksAndPlainReasons) {
  boost::asio::io_context io;
  auto listening = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0});
  // Not inherited by frpc, which would otherwise keep the port listening after the test closes it.
  auto notInherited = [](auto& acceptor) { ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC); };
  notInherited(listening);
  const int webPort = listening->local_endpoint().port();
  zarn::testing::RefusingPort refusing;
  AgentRig rig({"--hold-ms", "10000"}, {{"FAKE_FRPC_PROXY_STATUS", "taken=start error:port not allowed"}});
  rig.timings.localCheck.period = 300ms;
  json answer = Answer(3, 0);
  answer["proxies"] =
      json::array({Proxy("web", webPort, 6080),
                   Proxy("db", refusing.Port(), 6033),
                   Proxy("taken", refusing.Port(), 80),
                   {{"name", "dns"}, {"type", "udp"}, {"local_ip", "127.0.0.1"}, {"local_port", 53}}});
  rig.Mock().Publish(answer);
  Agent& a = rig.StartLoop();
  panel::App app(rig.cfg, a);
  ASSERT_TRUE(rig.WaitVersion(3));

  auto row = [](const agent::Snapshot& s, const std::string& name) {
    for (const auto& p : s.Proxies)
      if (p.Name == name) return p;
    return ProxyView{};
  };
  const std::string db = "127.0.0.1:" + std::to_string(refusing.Port());
  ASSERT_TRUE(WaitUntil([&] {
    auto s = a.Snapshot();
    return row(s, "web").LocalOk == true && row(s, "db").LocalOk == false &&
           row(s, "web").Status == "running";
  }));
  auto s = a.Snapshot();
  EXPECT_EQ(row(s, "web").RemoteAddr, "127.0.0.1:6080");
  EXPECT_EQ(row(s, "web").Reason, "");
  EXPECT_NE(row(s, "web").LocalCheckedAt, "");
  EXPECT_NE(row(s, "web").StatusChangedAt, "");
  EXPECT_EQ(row(s, "db").Reason, "本地服务无法连接 (" + db + ")");
  EXPECT_EQ(row(s, "taken").Status, "start error") << "frpc's word kept";
  EXPECT_EQ(row(s, "taken").Error, "port not allowed");
  EXPECT_EQ(row(s, "taken").Reason, "服务端不允许使用此远端端口")
      << "the refusal leads, not the local service";
  EXPECT_EQ(row(s, "taken").RemoteAddr, "");
  EXPECT_FALSE(row(s, "dns").LocalOk) << "udp is not checked";
  auto m = Scrape(app);
  EXPECT_EQ(m.Value("zarn_proxies_local_check", {{"result", "ok"}}), 1);
  EXPECT_EQ(m.Value("zarn_proxies_local_check", {{"result", "down"}}), 2);
  EXPECT_EQ(m.Value("zarn_proxies_local_check", {{"result", "unchecked"}}), 1);

  // The service goes away and comes back: the period's rounds see both.
  listening.reset();
  ASSERT_TRUE(WaitUntil([&] { return row(a.Snapshot(), "web").LocalOk == false; }));
  listening = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint{boost::asio::ip::address_v4::loopback(),
                                         static_cast<unsigned short>(webPort)});
  notInherited(listening);
  ASSERT_TRUE(WaitUntil([&] { return row(a.Snapshot(), "web").LocalOk == true; }));

  // Stopped: no results, and none come.
  a.StopTunnel();
  std::this_thread::sleep_for(rig.timings.localCheck.period * 2);
  for (const auto& p : a.Snapshot().Proxies) EXPECT_FALSE(p.LocalOk) << p.Name;
}

TEST(AgentMetrics, FailedReloadCountsAsARestart) {
  AgentRig rig({"--hold-ms", "10000"}, {{"FAKE_FRPC_RELOAD_STATUS", "500"}});
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  panel::App app(rig.cfg, a);
  ASSERT_TRUE(rig.WaitVersion(1));
  ASSERT_TRUE(rig.WaitFrpcReady());
  ASSERT_TRUE(rig.Mock().WaitHeld(1));
  rig.Mock().Publish(Answer(2, 2));
  ASSERT_TRUE(rig.WaitVersion(2));
  const auto m = Scrape(app);
  EXPECT_EQ(m.Value("zarn_frpc_reloads_total"), 1);
  EXPECT_EQ(m.Value("zarn_frpc_reload_failures_total"), 1);
  EXPECT_EQ(m.Value("zarn_frpc_restarts_total"), 1);
  EXPECT_EQ(m.Value("zarn_frpc_starts_total"), 1);
  EXPECT_EQ(m.Value("zarn_frpc_start_failures_total"), 0);
}

// frpc's version is read at the start and shown in the snapshot, /metrics and
// the diagnostics report; one older than 0.52 (which reads another TOML) is
// warned about in the process log and the panel's activity log.
TEST(AgentFrpc, VersionIsReadShownAndAnOldOneWarnedAbout) {
  const struct {
    const char* version;
    bool old;
  } cases[] = {{"0.70.1", false}, {"0.51.3", true}, {"v0.52.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    AgentRig rig({"--hold-ms", "10000"});
    // The stand-in, but for what it prints for -v.
    const std::string bin = rig.File("frpc-" + std::string(c.version) + ".sh");
    zarn::testing::WriteFile(bin, "#!/bin/sh\nif [ \"$1\" = -v ]; then echo " + std::string(c.version) +
                                      "; exit 0; fi\nexec " + zarn::testing::kFakeFrpc + " \"$@\"\n");
    fs::permissions(bin, fs::perms::owner_all);
    rig.cfg.FrpcBin = bin;
    ProcessLogTo processLog(rig.File("process.log"));
    const std::string& logPath = processLog.Path();
    rig.Mock().Publish(Answer(1, 1));
    Agent& a = rig.StartLoop();
    panel::App app(rig.cfg, a);
    ASSERT_TRUE(rig.WaitVersion(1));
    ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().FrpcVersion == c.version; }));
    EXPECT_EQ(Scrape(app).Value("zarn_frpc_info", {{"version", c.version}}), 1);
    EXPECT_NE(diag::AgentReport(a, {}, {}).find(std::string("frpc 版本: ") + c.version + "\n"),
              std::string::npos);
    const std::string text = ReadFile(logPath);
    const bool warned = text.find("level=WARN msg=\"frpc 版本过旧") != std::string::npos;
    EXPECT_EQ(warned, c.old) << text;
    EXPECT_EQ(
        CountEntries(a.Snapshot(), "frpc 版本 " + std::string(c.version) + " 过旧，需要 0.52 或更新版本"),
        c.old ? 1 : 0);
  }
}

// Without frpc the error says what is missing and the way out, in the panel
// and in the process log.
TEST(AgentFrpc, MissingFrpcTellsTheWayOut) {
  AgentRig rig({"--hold-ms", "10000"});
  rig.cfg.FrpcBin = "zarn-no-such-frpc";
  ProcessLogTo processLog(rig.File("process.log"));
  const std::string& logPath = processLog.Path();
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  const std::string want =
      "应用配置失败: 启动 frpc 失败: exec: \"zarn-no-such-frpc\": executable file not found in $PATH"
      "（请安装 frp 的 frpc 0.52 或更新版本，或在配置文件中把 frpc_bin 设为 frpc 的路径）";
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().LastError == want; })) << a.Snapshot().LastError;
  EXPECT_EQ(a.Snapshot().FrpcVersion, "");
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(logPath).find("frpc_bin 设为 frpc 的路径") != std::string::npos; }));
  // The log quotes the text: its quotation marks come escaped.
  std::string quoted;
  for (char ch : want) {
    if (ch == '"') quoted += '\\';
    quoted += ch;
  }
  const std::string text = ReadFile(logPath);
  EXPECT_NE(text.find("level=WARN msg=\"" + quoted + "\"\n"), std::string::npos) << text;
}

// The panel's report of a running agent: every live check passes against the
// mock server and the stand-in frpc, and none of the secrets shows, though the
// server's token is in frpc's file and frpc prints it.
TEST(AgentDiagnostics, ReportOfARunningAgentPassesAndHidesEverySecret) {
  const std::string key = "canaryKEY-4411", password = "canaryPW-9d02", token = "canaryTOKEN-77c3";
  AgentRig rig({"--hold-ms", "10000"}, {{"FAKE_FRPC_PRINT_LINES", "2"}});
  rig.Mock().Settings({{"client_key", key}});
  rig.cfg.ClientKey = key;
  rig.cfg.FrpcAdminPassword = password;
  rig.Mock().Publish(Answer(4, 2, 7000, token));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(4));
  ASSERT_TRUE(rig.WaitFrpcReady());

  // frpc's printed lines are copied from its output by a task of their own.
  ASSERT_TRUE(WaitUntil([&] { return rig.Frpc().Logs().size() >= 2; }));
  const std::string report = diag::AgentReport(a, {}, {});
  for (const auto& secret : {key, password, token}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << " shows in:\n" << report;
  }
  for (const char* part :
       {"来源: 本进程", "状态: running", "配置版本: 4", "  p1  类型 tcp", "fake frpc line 2",
        "[通过] 解析服务端地址", "[通过] TCP 连接", "[跳过] TLS 握手: 服务端地址不是 https",
        "[通过] 客户端认证", "[通过] frpc 管理端口", "  token = \"******\"", "  client_key = \"******\"",
        "  password = \"******\""}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
  EXPECT_EQ(report.find("[失败]"), std::string::npos) << report;
}

TEST(AgentConcurrency, StopTunnelWhileARequestIsHeldKeepsFrpcStopped) {
  AgentRig rig({"--hold-ms", "10000"});
  rig.Mock().Publish(Answer(1, 1));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));
  ASSERT_TRUE(rig.Mock().WaitHeld(1));

  a.StopTunnel();
  EXPECT_FALSE(rig.Frpc().Running());
  rig.Mock().Publish(Answer(2, 2));  // answers the held request
  ASSERT_TRUE(rig.Mock().WaitHeld(0));
  // The answer is dropped: frpc must not come back, nor version 2 be applied.
  EXPECT_FALSE(WaitUntil(
      [&] {
        auto s = a.Snapshot();
        return rig.Frpc().Running() || s.ConfigVersion != 1 || s.State != "stopped";
      },
      500ms));
  EXPECT_EQ(rig.ConfigRequests().size(), 2u) << "no request while stopped";

  // Starting applies what the agent has, and the loop then gets the newer one.
  a.StartTunnel();
  EXPECT_TRUE(rig.Frpc().Running());
  ASSERT_TRUE(rig.WaitVersion(2));
  auto msgs = Messages(a.Snapshot());
  std::vector<std::string> tail(msgs.end() - 4, msgs.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"已停止本地 frpc", "配置已应用，版本 1，代理数 1",
                                            "已请求启动隧道", "配置已应用，版本 2，代理数 2"}));
}

TEST(AgentConcurrency, ActionsAndReadsDuringSync) {
  AgentRig rig({"--hold-ms", "10000"});
  rig.Mock().Publish(Answer(1, 2));
  Agent& a = rig.StartLoop();
  ASSERT_TRUE(rig.WaitVersion(1));

  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto s = a.Snapshot();
        auto l = a.Logs();
        EXPECT_TRUE(s.ConfigVersion >= 1 && s.ConfigVersion <= 10);
        EXPECT_TRUE(l.has_value());
      }
    });
  }
  std::jthread starter([&] {
    for (int i = 0; i < 3 && !done; ++i) a.StartTunnel();
  });
  for (int v = 2; v <= 10; ++v) {
    ASSERT_TRUE(rig.Mock().WaitHeld(1)) << v;
    rig.Mock().Publish(Answer(v, v));
    ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().ConfigVersion == v; })) << v;
  }
  starter.join();
  done = true;
  readers.clear();
  ASSERT_TRUE(rig.WaitVersion(10));
  // One frpc, reading the newest file.
  EXPECT_EQ(zarn::testing::CountProcesses(rig.cfg.FrpcConfigPath), 1);
  EXPECT_NE(ReadFile(rig.cfg.FrpcConfigPath).find("name = \"p10\""), std::string::npos);
}

}  // namespace
}  // namespace zarn::agent
