#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "frpc/manager.hpp"
#include "frpc_fixture.hpp"
#include "kit.hpp"

namespace zarn::frpc {
namespace {

using namespace std::chrono_literals;
using zarn::testing::FrpcFiles;
using zarn::testing::kFakeFrpc;
using zarn::testing::ReadFile;
using zarn::testing::WaitUntil;

// No wait at the start: StatusFromTheStandInBeforeAndAfterLogin asks before the login.
constexpr Timing kShort{200ms, 200ms, 50ms, 500ms, 0ms};

class AdminTest : public ::testing::Test {
 protected:
  // Starts the stand-in with these knobs and waits until its admin API answers.
  void startFrpc(const std::map<std::string, std::string>& knobs = {},
                 std::chrono::milliseconds adminTimeout = AdminSettings{}.timeout) {
    files.Write(knobs);
    auto settings = files.Settings(kShort);
    settings.admin.timeout = adminTimeout;
    frpc = std::make_unique<Manager>(std::move(settings));
    ASSERT_TRUE(frpc->Start());
    net::ClientOptions options;
    options.timeout = 1s;
    options.useEnvProxy = false;
    net::HttpClient probe(options);
    net::Request health;
    health.url = "http://" + files.AdminAddr() + "/healthz";
    ASSERT_TRUE(WaitUntil([&] {
      auto r = probe.Do(health);
      return r && r->status == 200;
    }));
  }
  AdminClient client(const std::string& pass = "pw") {
    return AdminClient({files.AdminAddr(), "admin", pass});
  }
  FrpcFiles files;
  std::unique_ptr<Manager> frpc;
};

std::vector<std::string> names(std::vector<protocol::ProxyStatus> list) {
  std::vector<std::string> out;
  for (auto& p : list) out.push_back(p.Name + "/" + p.Status + "/" + p.Error);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(AdminTest, ReloadAppliesTheRewrittenFile) {
  startFrpc();
  auto st = frpc->ProxyStatus();
  ASSERT_TRUE(WaitUntil([&] {
    st = frpc->ProxyStatus();
    return st && st->size() == 2;
  }));
  EXPECT_EQ(names(*st), (std::vector<std::string>{"ssh/running/", "web/running/"}));

  // Drop one proxy and add another; the stand-in applies only the proxies.
  files.Write({}, "[[proxies]]\nname = \"db\"\ntype = \"tcp\"\nlocalPort = 5432\nremotePort = 6001\n");
  ASSERT_TRUE(frpc->Reload());
  st = frpc->ProxyStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(names(*st), (std::vector<std::string>{"db/running/"}));
  EXPECT_NE(ReadFile(files.Record()).find("reload pid="), std::string::npos);
}

// A refusal of the file is frpc's own text and says so; every other failure is
// one the reload could not be made through. The reload is strict, as frpc's
// start is: a key of another proxy type is refused, not run until the next start.
TEST_F(AdminTest, ReloadFailures) {
  const struct {
    std::map<std::string, std::string> knobs;
    std::string badFile;  // written before the reload when set
    std::string want;
    bool refused;
  } cases[] = {
      {{{"FAKE_FRPC_FAIL_RELOAD", "1"}}, "", "frpc reload 返回 500", false},
      {{},
       "[[proxies]]\nname = \"x\"\ntype = \"nope\"\n",
       "invalid argument: decode proxy at index 0: unknown proxy type: nope",
       true},
      {{},
       "[[proxies]]\nname = \"w\"\ntype = \"http\"\nlocalPort = 80\ncustomDomains = [\"a.example.com\"]\n"
       "remotePort = 6000\n",
       "invalid argument: decode proxy at index 0: unmarshal ProxyConfig error: json: unknown field "
       "\"remotePort\"",
       true},
      {{{"FAKE_FRPC_RELOAD_STATUS", "204"}}, "", "frpc reload 返回 204", false},
      {{{"FAKE_FRPC_RELOAD_STATUS", "400"}}, "", "frpc reload 返回 400", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    startFrpc(c.knobs);
    if (!c.badFile.empty()) files.Write(c.knobs, c.badFile);
    bool refused = !c.refused;
    auto r = frpc->Reload({}, &refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(refused, c.refused);
    frpc.reset();
  }
}

// The status answer is read up to a cap far above what 10,000 proxies produce;
// a longer one is cut there and fails, instead of being held in memory whole.
TEST_F(AdminTest, StatusAnswerSizeIsCapped) {
  auto proxies = [](int n, std::size_t errBytes) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
      list.push_back({{"name", "proxy-" + std::to_string(i)},
                      {"type", "tcp"},
                      {"status", "running"},
                      {"err", std::string(errBytes, 'e')},
                      {"local_addr", "127.0.0.1:" + std::to_string(10000 + i)},
                      {"plugin", ""},
                      {"remote_addr", "203.0.113.5:" + std::to_string(20000 + i)}});
    }
    return nlohmann::json({{"tcp", list}}).dump();
  };
  const struct {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"10,000 proxies", proxies(10000, 0), true},
      {"10,000 proxies with 200-byte errors", proxies(10000, 200), true},
      {"one proxy with an error beyond the cap", proxies(1, kMaxStatusBodyBytes), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (files.Dir() / "status.json").string();
    zarn::testing::WriteFile(file, c.body);
    startFrpc({{"FAKE_FRPC_STATUS_BODY_FILE", file}});
    auto st = frpc->ProxyStatus();
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    if (st) {
      EXPECT_EQ(st->size(), 10000u);
    }
    frpc.reset();
  }
}

TEST_F(AdminTest, StatusFromTheStandInBeforeAndAfterLogin) {
  startFrpc(
      {{"FAKE_FRPC_LOGIN_DELAY_MS", "400"}, {"FAKE_FRPC_PROXY_STATUS", "web=start error:port already used"}});
  auto early = frpc->ProxyStatus();
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty()) << "no proxies are reported before login";
  std::optional<Result<std::vector<protocol::ProxyStatus>>> st;
  ASSERT_TRUE(WaitUntil([&] {
    st = frpc->ProxyStatus();
    return *st && (*st)->size() == 2;
  }));
  EXPECT_EQ(names(**st), (std::vector<std::string>{"ssh/running/", "web/start error/port already used"}));
}

TEST_F(AdminTest, WrongPasswordGets401) {
  startFrpc();
  auto m = client("wrong");
  auto r = m.Reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "frpc reload 返回 401");
  auto st = m.ProxyStatus();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "frpc status 返回 401");
}

TEST_F(AdminTest, NotListeningGivesTheTransportError) {
  files.Write();
  auto m = client();
  auto st = m.ProxyStatus();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Get \"http://" + files.AdminAddr() + "/api/status\": "))
      << st.error().Message();
}

using zarn::testing::ScopedEnv;

TEST_F(AdminTest, ProxyInTheEnvironmentIsIgnored) {
  startFrpc();
  // A proxy that does not exist: any request sent through it would fail.
  const zarn::testing::RefusingPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.Port());
  ScopedEnv a("HTTP_PROXY", dead.c_str()), b("http_proxy", dead.c_str()), c("ALL_PROXY", dead.c_str()),
      d("all_proxy", dead.c_str());
  auto m = client();
  EXPECT_TRUE(m.Reload());
  EXPECT_TRUE(m.ProxyStatus());
}

// An exchange that never gets its answer ends at the client's timeout: 5 s
// unless set, shortened here.
TEST_F(AdminTest, AnswerThatNeverComesEndsAtTheTimeout) {
  EXPECT_EQ(AdminSettings{}.timeout, 5s);
  constexpr auto kTimeout = 500ms;
  startFrpc({{"FAKE_FRPC_ADMIN_HANG", "1"}}, kTimeout);
  auto t0 = std::chrono::steady_clock::now();
  auto r = frpc->Reload();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Get \"http://" + files.AdminAddr() +
                                              "/api/reload?strictConfig=true\": "));
  EXPECT_GE(took, kTimeout - 20ms);
  EXPECT_LT(took, kTimeout * 4);
}

// A reload frpc never answers is abandoned at once when its caller stops
// (the operator's stop cutting an application short), long before the
// client's timeout.
TEST_F(AdminTest, StopAbandonsAReloadThatNeverGetsItsAnswer) {
  constexpr auto kTimeout = 20s;
  startFrpc({{"FAKE_FRPC_ADMIN_HANG", "1"}}, kTimeout);
  std::stop_source cut;
  std::optional<Status> r;
  std::jthread reload([&] { r = frpc->Reload(cut.get_token()); });
  std::this_thread::sleep_for(200ms);  // most likely under way by now; stopped earlier, it ends the same way
  const auto t0 = std::chrono::steady_clock::now();
  cut.request_stop();
  reload.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kTimeout / 4);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Message().ends_with("context canceled")) << r->error().Message();
}

}  // namespace
}  // namespace zarn::frpc
