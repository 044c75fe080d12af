#include "agent/mgmt_client.hpp"

#include <gtest/gtest.h>

#include <future>

#include "mock_mgmt_fixture.hpp"

namespace zarn::agent {
namespace {

using mgmttest::json;
using mgmttest::MockServer;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

net::ClientOptions directOptions() {
  net::ClientOptions o;
  o.useEnvProxy = false;
  return o;
}

// The management client's options for a configuration with these two settings.
net::ClientOptions fromConfig(const std::string& proxyUrl = "", bool insecureSkipTLS = false) {
  config::Config cfg;
  cfg.ProxyURL = proxyUrl;
  cfg.InsecureSkipTLS = insecureSkipTLS;
  return ManagementClientOptions(cfg);
}

std::string tokenFrom(net::HttpClient& http, MockServer& mock) {
  auto auth = Authenticate(http, mock.Url(), "c-1", "k-1", {});
  return auth ? auth->Token : "";
}

json lastRequest(MockServer& mock) {
  json all = mock.Requests();
  return all.empty() ? json() : all.back();
}

TEST(TokenReuse, StrictlyBeforeExpiryMinus120s) {
  const auto expiry = ExpiryTime(1'700'000'000);
  struct Case {
    const char* name;
    std::string token;
    Clock::time_point expiry;
    Clock::time_point now;
    bool reusable;
  } cases[] = {
      {"121 s left", "t", expiry, expiry - 121s, true},
      {"just over 120 s left", "t", expiry, expiry - 120s - 1ns, true},
      {"exactly 120 s left", "t", expiry, expiry - 120s, false},
      {"119 s left", "t", expiry, expiry - 119s, false},
      {"expired", "t", expiry, expiry + 1s, false},
      {"empty token", "", expiry, expiry - 1h, false},
      {"no expires_at", "t", ExpiryTime(0), Clock::now(), false},
      {"far future", "t", ExpiryTime(INT64_MAX), Clock::now(), true},
      {"far past", "t", ExpiryTime(INT64_MIN), Clock::now(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenReusable(c.token, c.expiry, c.now), c.reusable) << c.name;
}

TEST(TokenReuse, LifetimeCountsFromTheServersOwnTime) {
  const auto local = ExpiryTime(1'700'000'000);
  struct Case {
    const char* name;
    std::int64_t expiresAt;
    std::optional<std::int64_t> serverDate;
    std::chrono::seconds want;
  } cases[] = {
      {"clocks agree", 1'700'003'600, 1'700'000'000, 3600s},
      {"server 3 h behind", 1'700'003'600 - 10'800, 1'700'000'000 - 10'800, 3600s},
      {"server 3 h ahead", 1'700'003'600 + 10'800, 1'700'000'000 + 10'800, 3600s},
      {"no Date: the local clock", 1'700'003'600 - 10'800, std::nullopt, -7200s},
      {"no expires_at", 0, 1'700'000'000, 0s},
      {"far future", INT64_MAX, 1'700'000'000, std::chrono::seconds(100LL * 366 * 24 * 3600)},
      {"far past", INT64_MIN, INT64_MAX, -std::chrono::seconds(100LL * 366 * 24 * 3600)},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenLifetime(c.expiresAt, c.serverDate, local), c.want) << c.name;
}

TEST(MgmtProtocol, AuthenticateSendsExactBodyAndReadsToken) {
  MockServer mock({"--token-ttl", "600"});
  ASSERT_TRUE(mock.Ok());
  net::HttpClient http(directOptions());
  const auto before = Clock::now();
  auto auth = Authenticate(http, mock.Url(), "c-1", "k-1", {});
  ASSERT_TRUE(auth) << auth.error().Message();
  EXPECT_FALSE(auth->Token.empty());
  // A fresh token with 600 s of life is reused; with renewal at 120 s left it is not at 480 s on.
  EXPECT_TRUE(TokenReusable(auth->Token, ExpiryTime(auth->ExpiresAt), before));
  EXPECT_FALSE(TokenReusable(auth->Token, ExpiryTime(auth->ExpiresAt), before + 481s));

  json req = lastRequest(mock);
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["target"], "/api/client/v1/auth");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_EQ(json::parse(req["body"].get<std::string>()), json({{"client_id", "c-1"},
                                                               {"client_key", "k-1"},
                                                               {"agent_version", "zarn-client"},
                                                               {"os", "windows"}}));

  auto refused = Authenticate(http, mock.Url(), "c-1", "wrong", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "服务端返回 401");
}

TEST(MgmtProtocol, AuthAnswerShapes) {
  MockServer mock;
  ASSERT_TRUE(mock.Ok());
  net::HttpClient http(directOptions());

  // Without "expires_at" the token is never reused, yet it is the one to send next.
  mock.Fault({{"route", "auth"}, {"omit_expires_at", true}, {"count", 1}});
  auto noExpiry = Authenticate(http, mock.Url(), "c-1", "k-1", {});
  ASSERT_TRUE(noExpiry) << noExpiry.error().Message();
  EXPECT_EQ(noExpiry->ExpiresAt, 0);
  EXPECT_FALSE(TokenReusable(noExpiry->Token, ExpiryTime(noExpiry->ExpiresAt), Clock::now()));
  auto cfg = FetchConfig(http, mock.Url(), noExpiry->Token, 5, {});
  ASSERT_TRUE(cfg) << cfg.error().Message();

  // The expiry comes through to the second; at exactly 120 s before it the token is renewed.
  mock.Fault({{"route", "auth"}, {"expires_at", 2'000'000'000}, {"count", 1}});
  auto fixed = Authenticate(http, mock.Url(), "c-1", "k-1", {});
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->ExpiresAt, 2'000'000'000);
  EXPECT_FALSE(TokenReusable(fixed->Token, ExpiryTime(fixed->ExpiresAt), ExpiryTime(2'000'000'000 - 120)));
  EXPECT_TRUE(TokenReusable(fixed->Token, ExpiryTime(fixed->ExpiresAt), ExpiryTime(2'000'000'000 - 121)));

  struct Case {
    json fault;
    std::string wantError;  // empty: success
  } cases[] = {
      {{{"body", R"({"token":"x","expires_at":1,"config_version":2,"server":"extra"})"}}, ""},
      {{{"body", R"({"token":"x"}  {not read)"}}, ""},
      {{{"garbage", true}}, "json: "},
      {{{"body", R"({"token": 7})"}}, "token"},
      {{{"status", 201}}, "服务端返回 201"},
      {{{"status", 204}}, "服务端返回 204"},
      {{{"status", 304}}, "服务端返回 304"},
      {{{"status", 503}}, "服务端返回 503"},
      {{{"oversize", 4 * 1024 * 1024 + 1}}, "服务端应答超过 4 MiB 上限（4194304 字节）"},
      // A 200 without a token is no authentication: the next request would carry an empty bearer.
      {{{"body", "{}"}}, "服务端的认证应答中没有令牌"},
      {{{"body", "null"}}, "服务端的认证应答中没有令牌"},
      {{{"body", R"({"token":"","expires_at":2000000000})"}}, "服务端的认证应答中没有令牌"},
      // A token is sent raw in the Authorization header: control characters are refused.
      {{{"body", R"({"token":"abc\r\nX-Injected: 1","expires_at":2000000000})"}},
       "服务端返回的令牌含有控制字符"},
      {{{"body", R"({"token":"abc\nGET /x HTTP/1.1"})"}}, "服务端返回的令牌含有控制字符"},
      {{{"body", R"({"token":"abc\u0000def"})"}}, "服务端返回的令牌含有控制字符"},
      {{{"body", R"({"token":"a\tb"})"}}, "服务端返回的令牌含有控制字符"},
      {{{"body", R"({"token":"a\u007fb"})"}}, "服务端返回的令牌含有控制字符"},
      {{{"body", R"({"token":"a b~\u00e9=/+"})"}}, ""},
  };
  for (auto& c : cases) {
    c.fault["route"] = "auth";
    c.fault["count"] = 1;
    mock.Fault(c.fault);
    auto r = Authenticate(http, mock.Url(), "c-1", "k-1", {});
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << c.fault.dump() << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.fault.dump();
      EXPECT_NE(r.error().Message().find(c.wantError), std::string::npos) << r.error().Message();
    }
  }
}

TEST(MgmtProtocol, FetchConfigAnswers) {
  MockServer mock({"--hold-ms", "100"});
  ASSERT_TRUE(mock.Ok());
  net::HttpClient http(directOptions());
  const std::string token = tokenFrom(http, mock);
  ASSERT_FALSE(token.empty());
  mock.Publish({{"version", 3},
                {"frp", {{"server_addr", "frp.example.com"}, {"server_port", 7000}}},
                {"client", {{"client_id", "c-1"}}},
                {"proxies", {{{"name", "ssh"}, {"type", "tcp"}, {"local_port", 22}}}}});

  auto fresh = FetchConfig(http, mock.Url(), token, 0, {});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  auto* cfg = std::get_if<std::shared_ptr<const protocol::ClientConfigResponse>>(&*fresh);
  ASSERT_TRUE(cfg && *cfg);
  EXPECT_EQ((*cfg)->Version, 3);
  ASSERT_EQ((*cfg)->Proxies.size(), 1u);
  EXPECT_EQ((*cfg)->Proxies[0].Name, "ssh");
  json req = lastRequest(mock);
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["target"], "/api/client/v1/config?version=0");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer " + token);

  // The same version is held by the server, then answered as unchanged.
  auto same = FetchConfig(http, mock.Url(), token, 3, {});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(std::holds_alternative<Unchanged>(*same));

  struct Case {
    const char* name;
    json fault;
    int wantVersion;  // -1: unchanged, -2: error
    std::string wantError;
  } cases[] = {
      {"unchanged with content",
       {{"body", R"({"unchanged":true,"version":9,"proxies":[{"name":"x"}]})"}},
       -1,
       ""},
      {"unchanged false", {{"body", R"({"unchanged":false,"version":8})"}}, 8, ""},
      {"empty object", {{"body", "{}"}}, 0, ""},
      {"exactly 4 MiB", {{"oversize", 4 * 1024 * 1024}}, 3, ""},
      {"one byte over 4 MiB",
       {{"oversize", 4 * 1024 * 1024 + 1}},
       -2,
       "服务端应答超过 4 MiB 上限（4194304 字节）"},
      {"7.7 MB", {{"oversize", 7'700'000}}, -2, "服务端应答超过 4 MiB 上限（4194304 字节）"},
      {"garbage", {{"garbage", true}}, -2, "json: "},
      {"version as text", {{"body", R"({"version":"8"})"}}, -2, "version"},
      {"201", {{"status", 201}}, -2, "服务端返回 201"},
      {"204", {{"status", 204}}, -2, "服务端返回 204"},
      {"304", {{"status", 304}}, -2, "服务端返回 304"},
      {"401", {{"status", 401}}, -2, "服务端返回 401"},
      {"500", {{"status", 500}}, -2, "服务端返回 500"},
      {"cut short", {{"truncate", 5}}, -2, "Get \"" + mock.Url() + "/api/client/v1/config?version=0\": "},
  };
  for (auto& c : cases) {
    c.fault["count"] = 1;
    mock.Fault(c.fault);
    auto r = FetchConfig(http, mock.Url(), token, 0, {});
    if (c.wantVersion == -2) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Message().find(c.wantError), std::string::npos)
          << c.name << ": " << r.error().Message();
    } else if (c.wantVersion == -1) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_TRUE(std::holds_alternative<Unchanged>(*r)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      auto* got = std::get_if<std::shared_ptr<const protocol::ClientConfigResponse>>(&*r);
      ASSERT_TRUE(got && *got) << c.name;
      EXPECT_EQ((*got)->Version, c.wantVersion) << c.name;
    }
  }

  // A token the server no longer accepts gives a text with "401" in it.
  mock.Control("POST", "/_control/revoke");
  auto revoked = FetchConfig(http, mock.Url(), token, 3, {});
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Message(), "服务端返回 401");
}

TEST(MgmtProtocol, HeldRequestAnswersOnPublish) {
  MockServer mock({"--hold-ms", "10000"});
  ASSERT_TRUE(mock.Ok());
  net::HttpClient http(directOptions());
  const std::string token = tokenFrom(http, mock);
  mock.Publish({{"version", 1}});
  auto pending = std::async(std::launch::async, [&] { return FetchConfig(http, mock.Url(), token, 1, {}); });
  ASSERT_TRUE(mock.WaitHeld(1));
  mock.Publish({{"version", 2}});
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().Message();
  auto* cfg = std::get_if<std::shared_ptr<const protocol::ClientConfigResponse>>(&*r);
  ASSERT_TRUE(cfg && *cfg);
  EXPECT_EQ((*cfg)->Version, 2);
}

TEST(MgmtProtocol, StopAbandonsHeldRequest) {
  MockServer mock({"--hold-ms", "15000"});
  ASSERT_TRUE(mock.Ok());
  net::HttpClient http(directOptions());
  const std::string token = tokenFrom(http, mock);
  std::stop_source stop;
  auto pending = std::async(std::launch::async,
                            [&] { return FetchConfig(http, mock.Url(), token, 0, stop.get_token()); });
  ASSERT_TRUE(mock.WaitHeld(1));
  stop.request_stop();
  // Long before the server's 15 s hold would end.
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Get \"" + mock.Url() + "/api/client/v1/config?version=0\": context canceled");

  // The client still works after an abandoned request.
  mock.Settings({{"hold_ms", 50}});
  auto again = FetchConfig(http, mock.Url(), token, 0, {});
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(MgmtProtocol, ServerUrlUsedAsWritten) {
  MockServer mock({"--hold-ms", "50"});
  ASSERT_TRUE(mock.Ok());
  net::HttpClient http(directOptions());
  auto auth = Authenticate(http, mock.Url() + "/", "c-1", "k-1", {});
  ASSERT_TRUE(auth) << auth.error().Message();
  EXPECT_EQ(lastRequest(mock)["target"], "//api/client/v1/auth");
  auto cfg = FetchConfig(http, mock.Url() + "/", auth->Token, 3, {});
  EXPECT_EQ(lastRequest(mock)["target"], "//api/client/v1/config?version=3");

  auto empty = Authenticate(http, "", "c-1", "k-1", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "Post \"/api/client/v1/auth\": unsupported protocol scheme \"\"");
  auto emptyCfg = FetchConfig(http, "", "t", 0, {});
  ASSERT_FALSE(emptyCfg);
  EXPECT_EQ(emptyCfg.error().Message(),
            "Get \"/api/client/v1/config?version=0\": unsupported protocol scheme \"\"");
  auto noScheme = FetchConfig(http, "127.0.0.1:" + std::to_string(mock.Port()), "t", 0, {});
  ASSERT_FALSE(noScheme);
  EXPECT_NE(noScheme.error().Message().find("unsupported protocol scheme"), std::string::npos);
}

TEST(MgmtProtocol, TransportErrorsNameMethodAndUrl) {
  net::HttpClient http(directOptions());
  const zarn::testing::RefusingPort refusing;
  const std::string base = "http://127.0.0.1:" + std::to_string(refusing.Port());
  auto r = FetchConfig(http, base, "t", 401, {});
  ASSERT_FALSE(r);
  const std::string prefix = "Get \"" + base + "/api/client/v1/config?version=401\": ";
  EXPECT_EQ(r.error().Message().rfind(prefix, 0), 0u) << r.error().Message();
  EXPECT_GT(r.error().Message().size(), prefix.size());

  auto a = Authenticate(http, base, "c", "k", {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message().rfind("Post \"" + base + "/api/client/v1/auth\": ", 0), 0u);

  // A password in the address is not repeated in the error.
  auto withPassword =
      Authenticate(http, "http://alice:S3cretPw@127.0.0.1:" + std::to_string(refusing.Port()), "c", "k", {});
  ASSERT_FALSE(withPassword);
  EXPECT_EQ(
      withPassword.error().Message().rfind(
          "Post \"http://alice:***@127.0.0.1:" + std::to_string(refusing.Port()) + "/api/client/v1/auth\": ",
          0),
      0u)
      << withPassword.error().Message();
}

TEST(MgmtProtocol, WholeExchangeTimeLimit) {
  MockServer mock;
  ASSERT_TRUE(mock.Ok());
  // The management client allows 20 s; a shorter limit shows what the limit does.
  EXPECT_EQ(fromConfig().timeout, 20s);
  net::ClientOptions o = directOptions();
  o.timeout = 300ms;
  net::HttpClient http(o);
  mock.Fault({{"route", "auth"}, {"delay_ms", 5000}, {"count", 1}});
  auto r = Authenticate(http, mock.Url(), "c-1", "k-1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("Post \"" + mock.Url() + "/api/client/v1/auth\": ", 0), 0u);
  EXPECT_NE(r.error().Message().find("timed out"), std::string::npos) << r.error().Message();
}

TEST(MgmtProtocol, ConnectionsAreReused) {
  MockServer mock;
  ASSERT_TRUE(mock.Ok());
  net::HttpClient http(directOptions());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Authenticate(http, mock.Url(), "c-1", "k-1", {}));
  json all = mock.Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["conn"], all[1]["conn"]);
  EXPECT_EQ(all[1]["conn"], all[2]["conn"]);
}

TEST(MgmtProtocol, Redirects) {
  MockServer mock({"--hold-ms", "50"});
  MockServer other({"--hold-ms", "50"});
  ASSERT_TRUE(mock.Ok() && other.Ok());
  zarn::testing::ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", nullptr);
  net::HttpClient http(fromConfig());
  const std::string token = tokenFrom(http, mock);

  // Same host: followed, and the token goes along.
  mock.Fault({{"redirect", mock.Url() + "/api/client/v1/config?version=7"}, {"count", 1}});
  ASSERT_TRUE(FetchConfig(http, mock.Url(), token, 0, {}));
  EXPECT_EQ(lastRequest(mock)["target"], "/api/client/v1/config?version=7");
  EXPECT_EQ(lastRequest(mock)["headers"]["authorization"], "Bearer " + token);

  // Another host: followed, but the token stays behind.
  mock.Fault({{"redirect", other.Url("localhost") + "/api/client/v1/config?version=0"}, {"count", 1}});
  auto moved = FetchConfig(http, mock.Url(), token, 0, {});
  EXPECT_FALSE(moved);  // the other server refuses the request that carries no token
  json seen = lastRequest(other);
  ASSERT_TRUE(seen.is_object());
  EXPECT_FALSE(seen["headers"].contains("authorization")) << seen.dump();

  // A loop ends after 10 hops.
  mock.Fault({{"redirect", mock.Url() + "/api/client/v1/config?version=0"}, {"count", 50}});
  auto loop = FetchConfig(http, mock.Url(), token, 0, {});
  ASSERT_FALSE(loop);
  EXPECT_EQ(mock.State()["faults"], 1);
  mock.Control("DELETE", "/_control/fault");

  // Only http and https are followed.
  mock.Fault({{"redirect", "file:///etc/hostname"}, {"count", 1}});
  auto file = FetchConfig(http, mock.Url(), token, 0, {});
  ASSERT_FALSE(file);

  // The authentication carries the client key: it follows a redirect within its
  // origin (a relative one too) and to no other host or port.
  other.Control("DELETE", "/_control/requests");
  const struct {
    std::string location;
    bool followed;
  } authCases[] = {
      {mock.Url() + "/api/client/v1/auth", true},
      {"/api/client/v1/auth", true},
      {other.Url() + "/api/client/v1/auth", false},  // another port
      {other.Url("localhost") + "/api/client/v1/auth", false},
      {"http://localhost:" + std::to_string(mock.Port()) + "/api/client/v1/auth", false},  // another host
  };
  for (const auto& c : authCases) {
    SCOPED_TRACE(c.location);
    mock.Fault({{"route", "auth"}, {"redirect", c.location}, {"status", 307}, {"count", 1}});
    auto r = Authenticate(http, mock.Url(), "c-1", "k-1", {});
    if (c.followed) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "Post \"" + mock.Url() + "/api/client/v1/auth\": 拒绝重定向到其他来源: " + c.location);
    }
  }
  EXPECT_EQ(other.Requests().size(), 0u) << other.Requests().dump();
}

TEST(MgmtProtocol, ProxyChoice) {
  zarn::testing::ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", nullptr), c("HTTPS_PROXY", nullptr),
      d("https_proxy", nullptr), e("NO_PROXY", nullptr), f("no_proxy", nullptr);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* proxyUrl;
    const char* url;
    const char* wantProxy;
    const char* wantNoProxy;
  } cases[] = {
      {"none", {}, "", "http://m/x", "", ""},
      {"upper http", {{"HTTP_PROXY", "http://up:1"}}, "", "http://m/x", "http://up:1", ""},
      {"lower http", {{"http_proxy", "http://low:1"}}, "", "http://m/x", "http://low:1", ""},
      {"upper wins",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "",
       "http://m/x",
       "http://up:1",
       ""},
      {"https uses HTTPS_PROXY",
       {{"HTTP_PROXY", "http://h:1"}, {"https_proxy", "http://s:1"}},
       "",
       "https://m/x",
       "http://s:1",
       ""},
      {"no_proxy passed on",
       {{"HTTP_PROXY", "http://h:1"}, {"no_proxy", "m,.internal"}},
       "",
       "http://m/x",
       "http://h:1",
       "m,.internal"},
      {"configured proxy wins",
       {{"HTTP_PROXY", "http://h:1"}, {"NO_PROXY", "*"}},
       "http://cfg:2",
       "http://m/x",
       "http://cfg:2",
       ""},
      {"unparsable configured proxy falls back",
       {{"HTTP_PROXY", "http://h:1"}},
       "http://[bad",
       "http://m/x",
       "http://h:1",
       ""},
  };
  for (const auto& cs : cases) {
    std::vector<std::unique_ptr<zarn::testing::ScopedEnv>> set;
    for (const auto& [k, v] : cs.env) set.push_back(std::make_unique<zarn::testing::ScopedEnv>(k, v));
    net::ClientOptions o;
    o.proxyUrl = cs.proxyUrl;
    auto choice = net::ChooseProxy(o, cs.url);
    EXPECT_EQ(choice.proxy, cs.wantProxy) << cs.name;
    EXPECT_EQ(choice.noProxy, cs.wantNoProxy) << cs.name;
  }
}

// tinyproxy on a free loopback port, configured in a temporary folder.
class TinyProxy {
 public:
  TinyProxy() {
    // tinyproxy must be told its port and does not report the one it bound.
    port_ = zarn::testing::UnusedPort();
    const std::string conf = dir_.File("tinyproxy.conf");
    std::FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return;
    std::fprintf(f,
                 "Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
                 "LogLevel Error\nLogFile \"%s\"\n",
                 port_, dir_.File("tinyproxy.log").c_str());
    std::fclose(f);
    child_ = std::make_unique<zarn::testing::Proc>("/usr/bin/tinyproxy",
                                                   std::vector<std::string>{"-d", "-c", conf});
    ok_ = zarn::testing::WaitUntil([&] { return canConnect(port_); });
  }
  bool Ok() const { return ok_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static bool canConnect(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    return !ec;
  }
  zarn::testing::Sandbox dir_{"tinyproxy"};
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<zarn::testing::Proc> child_;
};

bool viaTinyproxy(const json& req) {
  return req.is_object() && req["headers"].contains("via") &&
         req["headers"]["via"].get<std::string>().find("tinyproxy") != std::string::npos;
}

TEST(MgmtProtocol, ThroughHttpProxy) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Ok());
  MockServer mock;
  ASSERT_TRUE(mock.Ok());
  zarn::testing::ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", nullptr), c("NO_PROXY", nullptr),
      d("no_proxy", nullptr);

  {
    net::HttpClient http(fromConfig(proxy.Url()));
    auto r = Authenticate(http, mock.Url(), "c-1", "k-1", {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(viaTinyproxy(lastRequest(mock))) << lastRequest(mock).dump();
  }
  {
    zarn::testing::ScopedEnv env("HTTP_PROXY", proxy.Url().c_str());
    net::HttpClient http(fromConfig());
    auto r = Authenticate(http, mock.Url(), "c-1", "k-1", {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(viaTinyproxy(lastRequest(mock))) << lastRequest(mock).dump();
  }
  {
    zarn::testing::ScopedEnv env("http_proxy", proxy.Url().c_str());
    zarn::testing::ScopedEnv no("NO_PROXY", "127.0.0.1");
    net::HttpClient http(fromConfig());
    auto r = Authenticate(http, mock.Url(), "c-1", "k-1", {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(viaTinyproxy(lastRequest(mock))) << lastRequest(mock).dump();
  }
  {
    // A configured proxy serves every request, whatever NO_PROXY says.
    zarn::testing::ScopedEnv no("no_proxy", "*");
    net::HttpClient http(fromConfig(proxy.Url()));
    auto r = Authenticate(http, mock.Url(), "c-1", "k-1", {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(viaTinyproxy(lastRequest(mock))) << lastRequest(mock).dump();
  }
}

TEST(MgmtProtocol, HttpsCertificateCheck) {
  zarn::testing::Sandbox dir{"mgmt"};
  const std::string cert = dir.File("cert.pem"), key = dir.File("key.pem");
  {
    zarn::testing::Proc openssl(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"});
    ASSERT_EQ(openssl.Wait(10s), 0) << openssl.Stderr();
  }
  ASSERT_TRUE(std::filesystem::exists(cert) && std::filesystem::exists(key));
  MockServer mock({"--tls-cert", cert, "--tls-key", key}, true);
  ASSERT_TRUE(mock.Ok());
  zarn::testing::ScopedEnv a("HTTPS_PROXY", nullptr), b("https_proxy", nullptr);

  net::HttpClient strict(fromConfig());
  auto refused = Authenticate(strict, mock.Url(), "c-1", "k-1", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("Post \"" + mock.Url() + "/api/client/v1/auth\": ", 0), 0u)
      << refused.error().Message();

  net::HttpClient lax(fromConfig("", true));
  auto ok = Authenticate(lax, mock.Url(), "c-1", "k-1", {});
  EXPECT_TRUE(ok) << ok.error().Message();

  // Nothing goes from https down to http, whatever the request.
  MockServer plain;
  ASSERT_TRUE(plain.Ok());
  const std::string down = plain.Url() + "/api/client/v1/config?version=0";
  mock.Fault({{"route", "any"}, {"redirect", down}, {"status", 307}, {"count", 2}});
  auto cfg = FetchConfig(lax, mock.Url(), ok ? ok->Token : "", 0, {});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "Get \"" + mock.Url() + "/api/client/v1/config?version=0\": 拒绝从 https 重定向到 http: " + down);
  auto auth = Authenticate(lax, mock.Url(), "c-1", "k-1", {});
  ASSERT_FALSE(auth);
  EXPECT_NE(auth.error().Message().find("拒绝从 https 重定向到 http: "), std::string::npos)
      << auth.error().Message();
  EXPECT_EQ(plain.Requests().size(), 0u) << plain.Requests().dump();
}

}  // namespace
}  // namespace zarn::agent
