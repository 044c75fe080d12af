// The sync loop on in-process fakes of frpc and the management server: pacing,
// states, the operator's actions, a switch of server and cut-short stops.
// No process, no socket: these run in the Windows build too.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent/render.hpp"
#include "frpc/manager.hpp"
#include "platform/fs.hpp"
#include "agent_fakes.hpp"
#include "kit.hpp"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeFrpc;
using testing::FakeServer;
using zarn::testing::ReadFile;
using zarn::testing::WaitUntil;

constexpr const char* kServerA = "http://a.example";
constexpr const char* kServerB = "http://b.example:8080";
constexpr std::chrono::milliseconds kFailurePause = 300ms;
constexpr std::chrono::milliseconds kSpacing = 200ms;

protocol::ClientConfigResponse Answer(std::int64_t version, int proxies, std::int64_t serverPort = 7000,
                                      const std::string& token = "frp-token") {
  protocol::ClientConfigResponse a;
  a.Version = version;
  a.Frp.ServerAddr = "127.0.0.1";
  a.Frp.ServerPort = serverPort;
  a.Frp.Token = token;
  a.Client.ClientID = "c-1";
  for (int i = 1; i <= proxies; ++i) {
    protocol::ProxyConfig p;
    p.Name = "p" + std::to_string(i);
    p.Type = "udp";  // not probed by the local service checks
    p.LocalIP = "127.0.0.1";
    p.LocalPort = 1000 + i;
    p.RemotePort = 6000 + i;
    a.Proxies.push_back(p);
  }
  return a;
}

// The messages of the activity log, without their time stamps.
std::vector<std::string> Messages(const std::optional<std::vector<std::string>>& logs) {
  std::vector<std::string> out;
  if (logs)
    for (const auto& e : *logs) out.push_back(e.size() > 9 ? e.substr(9) : e);
  return out;
}
bool Logged(Agent& a, const std::string& message) {
  const auto m = Messages(a.Logs());
  return std::find(m.begin(), m.end(), message) != m.end();
}

// The agent on the two fakes, in a private folder, with short pauses.
class LoopRig {
 public:
  LoopRig() {
    cfg.ServerURL = kServerA;
    cfg.ClientID = "c-1";
    cfg.ClientKey = "k-1";
    cfg.FrpcConfigPath = dir_.File("data/frpc.toml");
    cfg.ConfigPath = dir_.File("zarn-client.toml");
    cfg.LogFile = dir_.File("data/zarn-client.log");
    cfg.FrpcAdminPassword = "pw";
    timings.idlePause = 20ms;
    timings.failurePause = [] { return kFailurePause; };
    timings.requestSpacing = kSpacing;
    timings.statusWait = 300ms;
  }
  ~LoopRig() { StopLoop(); }

  Agent& Make() {
    if (!agent_) {
      AgentParts parts;
      auto f = std::make_unique<FakeFrpc>();
      auto s = std::make_unique<FakeServer>();
      frpc = f.get();
      server = s.get();
      if (setUp) setUp(*frpc, *server);
      parts.frpc = std::move(f);
      parts.server = std::move(s);
      parts.resolveFrpc = resolveFrpc;
      agent_ = std::make_unique<Agent>(cfg, std::move(parts), timings);
    }
    return *agent_;
  }
  Agent& Start() {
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
  bool WaitVersion(std::int64_t v, std::chrono::milliseconds limit = 5s) {
    return WaitUntil(
               [&] {
                 auto s = agent_->Snapshot();
                 return s.ConfigVersion == v && s.State == "running" && s.FrpcRunning;
               },
               limit) ||
           (dump(), false);
  }
  void dump() {
    auto s = agent_->Snapshot();
    ADD_FAILURE() << "version " << s.ConfigVersion << " state " << s.State << " error " << s.LastError
                  << " frpc " << s.FrpcRunning;
  }
  // Runs f on a thread of its own; Done() tells when it returned.
  void Async(std::function<void()> f) {
    done_ = false;
    async_ = std::jthread([this, f = std::move(f)] {
      f();
      done_ = true;
    });
  }
  bool Done() const { return done_; }
  void Join() {
    if (async_.joinable()) async_.join();
  }

  config::Config cfg;
  Timings timings;
  std::function<void(FakeFrpc&, FakeServer&)> setUp;  // scripts the fakes before the agent exists
  std::function<Result<std::string>()> resolveFrpc;
  FakeFrpc* frpc = nullptr;      // owned by the agent
  FakeServer* server = nullptr;  // owned by the agent

 private:
  zarn::testing::Sandbox dir_{"loop"};
  std::unique_ptr<Agent> agent_;
  std::atomic<bool> done_{false};
  std::jthread async_;
  std::jthread loop_;  // last: stops before the agent goes
};

// Request times of one kind, and the gaps between them.
std::vector<std::chrono::milliseconds> Gaps(const std::vector<FakeServer::Request>& r) {
  std::vector<std::chrono::milliseconds> out;
  for (std::size_t i = 1; i < r.size(); ++i)
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(r[i].at - r[i - 1].at));
  return out;
}

TEST(AgentLoopStates, UnconfiguredUntilSetupThenConnectsAppliesAndRuns) {
  LoopRig rig;
  rig.cfg.ClientID.clear();
  rig.cfg.ClientKey.clear();
  rig.setUp = [](FakeFrpc&, FakeServer& s) {
    s.Edit(kServerB, [](FakeServer::Site& site) { site.clientId = "c-2", site.clientKey = "k-2"; });
    s.Publish(kServerB, Answer(3, 2));
  };
  Agent& a = rig.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().State == "unconfigured"; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rig.server->Requests().empty()) << "nothing is asked while unconfigured";
  EXPECT_EQ(rig.frpc->Count("start"), 0);

  ASSERT_TRUE(a.Setup(std::string(kServerB) + "/", " c-2 ", "k-2"));
  ASSERT_TRUE(rig.WaitVersion(3));
  const auto auths = rig.server->Requests("auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].url, kServerB);
  EXPECT_EQ(auths[0].clientId, "c-2");
  const auto fetches = rig.server->Requests("config", kServerB);
  ASSERT_FALSE(fetches.empty());
  EXPECT_EQ(fetches[0].version, 0);
  EXPECT_EQ(rig.frpc->Events(), std::vector<std::string>{"start"});
  EXPECT_NE(ReadFile(rig.cfg.FrpcConfigPath).find("name = \"p2\""), std::string::npos);
  EXPECT_EQ(a.Settings().ServerURL, kServerB);
  auto saved = config::Load(rig.cfg.ConfigPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ServerURL, kServerB);
  EXPECT_EQ(saved->ClientID, "c-2");
  EXPECT_EQ(a.Snapshot().LastError, "");
  for (const char* line :
       {"已保存连接配置，正在连接服务端", "客户端认证成功", "配置已应用，版本 3，代理数 2"})
    EXPECT_TRUE(Logged(a, line)) << line;
}

// Requests are spaced however fast the server answers, and a failure is
// followed by the failure pause before the next try; the failure shows as the
// agent's error meanwhile.
TEST(AgentLoopPacing, RequestSpacingAndFailurePause) {
  const struct {
    const char* name;
    const char* kind;  // the requests whose gaps count
    bool failAuth, failFetch;
    std::chrono::milliseconds atLeast;
    const char* error;  // the agent's error meanwhile; "" for none
  } cases[] = {
      {"unchanged at once", "config", false, false, kSpacing, ""},
      {"configuration request fails", "config", false, true, kFailurePause, "拉取配置失败: 服务端返回 500"},
      {"authentication fails", "auth", true, false, kFailurePause, "认证失败: 服务端返回 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    rig.setUp = [&](FakeFrpc&, FakeServer& s) {
      s.Publish(kServerA, Answer(1, 1));
      s.Edit(kServerA, [&](FakeServer::Site& site) {
        site.holdRequests = false;
        if (c.failAuth) site.authError = "服务端返回 500";
        if (c.failFetch) site.fetchError = "服务端返回 500";
      });
    };
    Agent& a = rig.Start();
    ASSERT_TRUE(WaitUntil([&] { return rig.server->Requests(c.kind).size() >= 4; }, 10s));
    rig.StopLoop();
    // Each gap is measured from the fake's record of a request, a little after
    // the loop took its time: a quarter of the pause covers that.
    for (auto gap : Gaps(rig.server->Requests(c.kind))) EXPECT_GE(gap, c.atLeast - c.atLeast / 4);
    const auto s = a.Snapshot();
    if (*c.error) {
      EXPECT_EQ(s.State, "error");
      EXPECT_EQ(s.LastError, c.error);
      EXPECT_EQ(rig.frpc->Count("start"), 0);
    } else {
      EXPECT_EQ(s.LastError, "");
      EXPECT_EQ(rig.frpc->Count("start"), 1);
      EXPECT_EQ(rig.server->Requests("auth").size(), 1u) << "one token serves every request";
    }
  }
}

TEST(AgentLoopActions, StopStartAndReconnect) {
  LoopRig rig;
  rig.setUp = [](FakeFrpc&, FakeServer& s) { s.Publish(kServerA, Answer(1, 1)); };
  Agent& a = rig.Start();
  ASSERT_TRUE(rig.WaitVersion(1));
  ASSERT_TRUE(WaitUntil([&] { return rig.server->Held() == 1; }));

  a.StopTunnel();
  EXPECT_FALSE(rig.frpc->Running());
  EXPECT_EQ(a.Snapshot().State, "stopped");
  // The answer to the request held across the stop is dropped, and nothing
  // more is asked while stopped.
  const auto asked = rig.server->Requests("config").size();
  rig.server->Publish(kServerA, Answer(2, 2));
  ASSERT_TRUE(WaitUntil([&] { return rig.server->Held() == 0; }));
  EXPECT_FALSE(WaitUntil(
      [&] {
        auto s = a.Snapshot();
        return rig.frpc->Running() || s.ConfigVersion != 1 || s.State != "stopped";
      },
      300ms));
  EXPECT_EQ(rig.server->Requests("config").size(), asked);

  // Starting applies what the agent has; the loop then gets the newer one, a
  // change of proxies only, by a reload.
  a.StartTunnel();
  EXPECT_TRUE(rig.frpc->Running());
  ASSERT_TRUE(rig.WaitVersion(2));
  EXPECT_EQ(rig.frpc->Events(), (std::vector<std::string>{"start", "stop", "start", "reload"}));

  // A reconnect authenticates anew and restarts frpc at once.
  const auto auths = rig.server->Requests("auth").size();
  a.Reconnect();
  EXPECT_EQ(rig.frpc->Events().back(), "restart");
  EXPECT_TRUE(rig.frpc->Running());
  ASSERT_TRUE(WaitUntil([&] { return rig.server->Requests("auth").size() == auths + 1; }));
  EXPECT_EQ(a.Snapshot().State, "connecting");
  // "unchanged" from the server: running again.
  ASSERT_TRUE(WaitUntil([&] { return rig.server->Held() == 1; }));
  rig.server->Answer(kServerA);
  ASSERT_TRUE(rig.WaitVersion(2));

  // The loop's end stops frpc, also with a request held.
  ASSERT_TRUE(WaitUntil([&] { return rig.server->Held() == 1; }));
  rig.StopLoop();
  EXPECT_FALSE(rig.frpc->Running());
  EXPECT_EQ(rig.frpc->Events().back(), "stop");
}

// Another server set up while the old one holds a request: the loop asks the
// new one at once, from version 0, and what the old one answers for the old
// settings is never applied, even when it arrives while an application holds
// the lock the loop must wait for.
TEST(AgentLoopSwitch, TheNewServerIsAskedFromZeroAndTheOldAnswerDropped) {
  LoopRig rig;
  rig.setUp = [](FakeFrpc&, FakeServer& s) {
    s.Publish(kServerA, Answer(1, 1));
    s.Edit(kServerB, [](FakeServer::Site& site) { site.clientId = "c-2", site.clientKey = "k-2"; });
    s.Publish(kServerB, Answer(1, 3));
  };
  Agent& a = rig.Start();
  ASSERT_TRUE(rig.WaitVersion(1));
  ASSERT_TRUE(WaitUntil([&] { return rig.server->Held() == 1; }));

  // The operator's start holds the application lock in a slow reload.
  rig.frpc->Edit([](FakeFrpc::Script& s) { s.holdReloads = true; });
  rig.Async([&] { a.StartTunnel(); });
  ASSERT_TRUE(WaitUntil([&] { return rig.frpc->ReloadsEntered() == 1; }));
  rig.server->Publish(kServerA, Answer(2, 2));  // the old server answers the held request
  ASSERT_TRUE(WaitUntil([&] { return rig.server->Held() == 0; }));
  ASSERT_TRUE(a.Setup(kServerB, "c-2", "k-2"));
  rig.frpc->ReleaseReloads();
  ASSERT_TRUE(WaitUntil([&] { return rig.Done(); }));
  rig.Join();

  ASSERT_TRUE(WaitUntil([&] {
    auto s = a.Snapshot();
    return s.State == "running" && s.Proxies.size() == 3;
  }));
  EXPECT_FALSE(Logged(a, "配置已应用，版本 2，代理数 2")) << "the old server's answer was applied";
  const auto fromB = rig.server->Requests("config", kServerB);
  ASSERT_FALSE(fromB.empty());
  EXPECT_EQ(fromB[0].version, 0) << "the old server's version means nothing to the new one";
  EXPECT_EQ(rig.server->Requests("auth", kServerB).size(), 1u);
}

// The operator's stop does not wait behind an application: neither for a
// reload that frpc never answers, nor for one the loop waits to start while
// another application holds the lock. The cut application records nothing and
// starts nothing.
TEST(AgentLoopCut, StopCutsTheApplicationShort) {
  for (const bool loopWaits : {false, true}) {
    SCOPED_TRACE(loopWaits ? "the loop waits for the application lock" : "the loop's reload hangs");
    LoopRig rig;
    rig.setUp = [](FakeFrpc&, FakeServer& s) { s.Publish(kServerA, Answer(1, 1)); };
    Agent& a = rig.Start();
    ASSERT_TRUE(rig.WaitVersion(1));
    ASSERT_TRUE(WaitUntil([&] { return rig.server->Held() == 1; }));
    rig.frpc->Edit([](FakeFrpc::Script& s) { s.holdReloads = true; });
    if (loopWaits) {
      rig.Async([&] { a.StartTunnel(); });  // holds the lock in its reload of version 1
      ASSERT_TRUE(WaitUntil([&] { return rig.frpc->ReloadsEntered() == 1; }));
    }
    rig.server->Publish(kServerA, Answer(2, 2));
    if (loopWaits) {
      ASSERT_TRUE(WaitUntil([&] { return rig.server->Held() == 0; }));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return rig.frpc->ReloadsEntered() == 1; }));
    }

    // The stop returns although no reload is ever released.
    std::atomic<bool> stopped{false};
    std::jthread stopper([&] {
      a.StopTunnel();
      stopped = true;
    });
    const bool prompt = WaitUntil([&] { return stopped.load(); });
    if (!prompt) rig.frpc->ReleaseReloads();  // lets a stop that waits wrongly end
    stopper.join();
    rig.Join();
    ASSERT_TRUE(prompt) << "the stop waited behind an application";
    EXPECT_FALSE(rig.frpc->Running());
    EXPECT_FALSE(WaitUntil(
        [&] {
          auto s = a.Snapshot();
          return rig.frpc->Running() || s.ConfigVersion != 1 || s.State != "stopped" || !s.LastError.empty();
        },
        300ms));
    const auto events = rig.frpc->Events();
    EXPECT_EQ(events.back(), "stop");
    EXPECT_EQ(std::count(events.begin(), events.end(), "restart"), 0) << "a cut reload became a restart";
    EXPECT_EQ(std::count(events.begin(), events.end(), "reload"), 1) << "the waiting loop reloaded";
    EXPECT_FALSE(Logged(a, "配置已应用，版本 2，代理数 2"));

    // The next start applies what the agent has, and the loop then the newer one.
    rig.frpc->ReleaseReloads();
    a.StartTunnel();
    ASSERT_TRUE(rig.WaitVersion(2));
  }
}

// frpc that ends by itself shows as the error at once and is started again
// after the failure pause, again and again while its start fails.
TEST(AgentLoopSupervision, FrpcThatEndsIsStartedAgainAtEachPause) {
  LoopRig rig;
  rig.setUp = [](FakeFrpc&, FakeServer& s) { s.Publish(kServerA, Answer(1, 1)); };
  Agent& a = rig.Start();
  ASSERT_TRUE(rig.WaitVersion(1));
  rig.frpc->Edit([](FakeFrpc::Script& s) { s.startFailures = {"exec format error"}; });
  const auto ended = std::chrono::steady_clock::now();
  rig.frpc->Exit("exit status 1: boom");
  ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().LastError == "frpc 意外退出: exit status 1: boom"; }));
  EXPECT_EQ(a.Snapshot().State, "error");
  ASSERT_TRUE(WaitUntil(
      [&] { return a.Snapshot().LastError == "重启 frpc 失败: 启动 frpc 失败: exec format error"; }));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, kFailurePause);
  ASSERT_TRUE(rig.WaitVersion(1));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 2 * kFailurePause);
  EXPECT_EQ(a.Snapshot().LastError, "");
  EXPECT_EQ(rig.frpc->Count("start"), 3);
  EXPECT_TRUE(Logged(a, "frpc 已重新启动"));
}

// A change of proxies only is reloaded; a change of what frpc reads only when it
// starts (the frps address, its token) restarts frpc.
TEST(AgentLoopApply, ReloadOrRestartByWhatChanged) {
  const struct {
    const char* name;
    protocol::ClientConfigResponse next;
    const char* want;
  } cases[] = {
      {"another proxy", Answer(2, 2), "reload"},
      {"another frps port", Answer(2, 1, 7001), "restart"},
      {"another frps token", Answer(2, 1, 7000, "other"), "restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    rig.setUp = [](FakeFrpc&, FakeServer& s) { s.Publish(kServerA, Answer(1, 1)); };
    rig.Start();
    ASSERT_TRUE(rig.WaitVersion(1));
    rig.server->Publish(kServerA, c.next);
    ASSERT_TRUE(rig.WaitVersion(2));
    EXPECT_EQ(rig.frpc->Events(), (std::vector<std::string>{"start", c.want}));
  }
}

// frpc started by the operator on the file an earlier run left, before the
// first answer: the same answer is applied with a reload, other settings with
// a restart.
TEST(AgentLoopApply, AFileFromAnEarlierRunIsReloadedWhenItsSettingsAreTheSame) {
  const struct {
    const char* name;
    protocol::ClientConfigResponse next;
    const char* want;
  } cases[] = {
      {"same answer", Answer(1, 1), "reload"},
      {"another frps port", Answer(1, 1, 7001), "restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    RenderInputs in;
    in.clientKey = rig.cfg.ClientKey;
    in.adminAddr = rig.cfg.FrpcAdminAddr;
    in.adminUser = rig.cfg.FrpcAdminUser;
    in.adminPassword = rig.cfg.FrpcAdminPassword;
    auto earlier = RenderFrpcConfig(in, Answer(1, 1));
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(platform::MakeDirs(frpc::DirOf(rig.cfg.FrpcConfigPath)));
    ASSERT_TRUE(platform::WriteFileAtomic(rig.cfg.FrpcConfigPath, *earlier, 0600));
    Agent& a = rig.Start();
    a.StartTunnel();
    ASSERT_EQ(rig.frpc->Events(), (std::vector<std::string>{"start"}));
    rig.server->Publish(kServerA, c.next);
    ASSERT_TRUE(rig.WaitVersion(1));
    EXPECT_EQ(rig.frpc->Events(), (std::vector<std::string>{"start", c.want}));
  }
}

// The carried frpc is found once, before frpc's first start, and every start
// runs it; when it cannot be had, the configured program runs.
TEST(AgentLoopApply, TheProgramIsResolvedOnceBeforeTheFirstStart) {
  const struct {
    const char* name;
    Result<std::string> found;
    const char* want;
  } cases[] = {
      {"carried", std::string("/opt/zarn/frpc"), "/opt/zarn/frpc"},
      {"none carried", std::string(), "frpc"},
      {"extraction failed", Fail("磁盘已满"), "frpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    int resolved = 0;
    rig.resolveFrpc = [&] {
      ++resolved;
      return c.found;
    };
    rig.setUp = [](FakeFrpc&, FakeServer& s) { s.Publish(kServerA, Answer(1, 1)); };
    Agent& a = rig.Make();
    EXPECT_EQ(resolved, 0) << "resolved before it was needed";
    rig.Start();
    ASSERT_TRUE(rig.WaitVersion(1));
    a.Reconnect();
    rig.frpc->Exit("killed");
    ASSERT_TRUE(WaitUntil([&] { return rig.frpc->StartedPrograms().size() == 3; }));
    EXPECT_EQ(resolved, 1);
    for (const auto& p : rig.frpc->StartedPrograms()) EXPECT_EQ(p, c.want);
    EXPECT_EQ(a.Snapshot().FrpcVersion, "0.70.1");
  }
}

}  // namespace
}  // namespace zarn::agent
