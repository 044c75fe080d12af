#include "panel/app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "panel/json.hpp"
#include "panel_fake_agent.hpp"

namespace zarn::panel {
namespace {

using testing::FakeAgent;

constexpr int kPort = 7400;
const std::string kHost = "127.0.0.1:7400";
const std::string kIndex = "<!doctype html><title>panel</title>";
const std::string kScript = "console.log('0123456789abcdefghij');\n";
const std::string kStyle = "body{color:#fff}\n";

std::vector<PageFile> pageFiles() {
  return {{"index.html", kIndex}, {"app.js", kScript}, {"style.css", kStyle}};
}

config::Config panelConfig(int port = kPort) {
  config::Config c;
  c.PanelPort = port;
  return c;
}

Request request(std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  Request r{std::move(method), std::move(target), std::move(headers), std::move(body)};
  if (!r.HasHeader("Host")) r.headers.emplace_back("Host", kHost);
  return r;
}

Request jsonPost(std::string target, std::string body = "") {
  return request("POST", std::move(target), {{"Content-Type", "application/json"}}, std::move(body));
}

class PanelApp : public ::testing::Test {
 protected:
  config::Config cfg = panelConfig();
  FakeAgent agent;
  App app{cfg, agent, pageFiles()};
};

TEST_F(PanelApp, RouteTable) {
  struct Case {
    std::string method, target;
    int status;
    std::string contentType;  // "" when none is expected
    std::string body;         // exact; "*" when not checked
    std::string allow = "", location = "";
    int* counter = nullptr;  // the agent action the route must call once
  };
  const std::string snapshotJSON = SnapshotJSON(agent.snap) + "\n";
  const std::string json = "application/json; charset=utf-8", html = "text/html; charset=utf-8",
                    text = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, json, "{\"status\":\"ok\"}\n"},
      {"GET", "/healthz?probe=1", 200, json, "{\"status\":\"ok\"}\n"},
      {"GET", "/api/status", 200, json, snapshotJSON},
      {"GET", "/api/logs", 200, json, "{\"lines\":null}\n"},
      {"GET", "/", 200, html, kIndex},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8", kScript},
      {"GET", "/style.css", 200, "text/css; charset=utf-8", kStyle},
      // Paths with no route of their own load the page, API-like ones included.
      {"GET", "/api/unknown", 200, html, kIndex},
      {"GET", "/api/status/", 200, html, kIndex},
      {"GET", "/api/setup", 200, html, kIndex},
      {"GET", "/settings/advanced", 200, html, kIndex},
      {"GET", "/app.js/", 200, html, kIndex},
      {"POST", "/api/status", 405, text, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/", 405, text, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/healthz", 405, text, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/api/setup", 405, text, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"OPTIONS", "/api/actions/stop", 405, text, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "//api//status", 301, html, "*", "", "/api/status"},
      {"GET", "/a/../app.js", 301, html, "*", "", "/app.js"},
      {"GET", "/./healthz?x=1", 301, html, "*", "", "/healthz?x=1"},
      {"GET", "/api/./logs/", 301, html, "*", "", "/api/logs/"},
      {"POST", "/api/actions/../actions/stop", 301, "", "", "", "/api/actions/stop"},
      {"GET", "/index.html", 301, "", "", "", "./"},
      {"GET", "/index.html?a=b", 301, "", "", "", "./?a=b"},
      {"POST", "/api/actions/start", 200, json, snapshotJSON, "", "", &agent.starts},
      {"POST", "/api/actions/stop", 200, json, snapshotJSON, "", "", &agent.stops},
      {"POST", "/api/actions/reconnect", 200, json, snapshotJSON, "", "", &agent.reconnects},
      {"POST", "/api/actions/check", 200, json, snapshotJSON, "", "", &agent.checks},
      {"GET", "no-slash", 400, text, "*"},
      // Escapes decode within a segment; an escaped "/" joins no route.
      {"GET", "/api/st%61tus", 200, json, snapshotJSON},
      {"POST", "/api/actions/st%6Fp", 200, json, snapshotJSON, "", "", &agent.stops},
      {"GET", "/api%2Fstatus", 200, html, kIndex},
      {"POST", "/api%2factions/stop", 405, text, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "*"},
      {"GET", "/metrics?name[]=zarn_frpc_running", 200, "text/plain; version=0.0.4; charset=utf-8", "*"},
      {"GET", "/metrics/", 200, html, kIndex},
      {"POST", "/metrics", 405, text, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/metrics", 405, text, "Method Not Allowed\n", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const int before = c.counter ? *c.counter : 0;
    const int callsBefore = agent.Calls();
    Response r = app.Handle(request(c.method, c.target, {{"Content-Type", "application/json"}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Header("Allow"), c.allow);
    EXPECT_EQ(r.Header("Location"), c.location);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
    if (c.counter) {
      EXPECT_EQ(*c.counter, before + 1);
    } else {
      EXPECT_EQ(agent.Calls(), callsBefore);
    }

    // A GET route answers HEAD with the same status and headers and no body.
    if (c.method == "GET") {
      Response h = app.Handle(request("HEAD", c.target));
      EXPECT_EQ(h.status, r.status);
      EXPECT_EQ(h.Header("Content-Type"), r.Header("Content-Type"));
      EXPECT_EQ(h.Header("Location"), r.Header("Location"));
      EXPECT_EQ(h.body, "");
      EXPECT_EQ(h.Header("Content-Length"), std::to_string(r.body.size()));
    }
  }
}

TEST_F(PanelApp, LogsRoute) {
  agent.logs = std::vector<std::string>{};
  EXPECT_EQ(app.Handle(request("GET", "/api/logs")).body, "{\"lines\":null}\n");
  agent.logs = std::vector<std::string>{"2024-01-02 03:04:05 已请求启动隧道", "frpc <start>"};
  EXPECT_EQ(app.Handle(request("GET", "/api/logs")).body,
            "{\"lines\":[\"2024-01-02 03:04:05 已请求启动隧道\",\"frpc \\u003cstart\\u003e\"]}\n");

  // 600 lines of 1 KiB control bytes escape to 6 KiB each: the answer keeps the
  // newest that fit in 1 MiB, in order.
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back(std::to_string(i) + std::string(1024, '\x01'));
  agent.logs = many;
  const std::string body = app.Handle(request("GET", "/api/logs")).body;
  EXPECT_LE(body.size(), kMaxLinesJSONBytes);
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(parsed.is_object());
  const auto& got = parsed["lines"];
  ASSERT_TRUE(got.is_array());
  ASSERT_GT(got.size(), 100u);
  ASSERT_LT(got.size(), 600u);
  EXPECT_EQ(got.back().get<std::string>(), many.back());
  EXPECT_EQ(got.front().get<std::string>(), many[600 - got.size()]);
}

TEST_F(PanelApp, MetricsRouteShowsTheAgentsReading) {
  agent.metrics.state = "running";
  agent.metrics.configVersion = 17;
  agent.metrics.authFailures = 4;
  agent.metrics.proxiesByStatus = {{"running", 2}, {"start error", 1}};
  agent.metrics.proxiesByLocalCheck = {{"ok", 1}, {"down", 2}};
  const Response r = app.Handle(request("GET", "/metrics"));
  ASSERT_EQ(r.status, 200);
  for (const char* line :
       {"zarn_agent_state{state=\"running\"} 1\n", "zarn_agent_state{state=\"error\"} 0\n",
        "zarn_config_version 17\n", "zarn_auth_failures_total 4\n", "zarn_proxies{status=\"running\"} 2\n",
        "zarn_proxies{status=\"start error\"} 1\n", "zarn_proxies_local_check{result=\"ok\"} 1\n",
        "zarn_proxies_local_check{result=\"down\"} 2\n",
        "zarn_proxies_local_check{result=\"unchecked\"} 0\n"}) {
    EXPECT_NE(r.body.find(line), std::string::npos) << line << r.body;
  }
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
}

// The report goes only to the panel's own page: its live checks would
// otherwise be a way for any site to make the client call out, and the
// report itself is for the operator alone.
TEST_F(PanelApp, DiagnosticsDownloadIsSameOriginOnly) {
  int made = 0;
  app.OnDiagnostics([&](std::stop_token) {
    ++made;
    return std::string("report text\n");
  });
  const std::string json = "application/json";
  const struct {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"the page's own request",
       "POST",
       {{"Content-Type", json}, {"Origin", "http://127.0.0.1:7400"}, {"Sec-Fetch-Site", "same-origin"}},
       200},
      {"a non-browser client", "POST", {{"Content-Type", json}}, 200},
      {"another site's script", "POST", {{"Content-Type", json}, {"Origin", "http://evil.example"}}, 403},
      {"another site's form", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, 403},
      {"cross-site fetch", "POST", {{"Content-Type", json}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"rebound name", "POST", {{"Content-Type", json}, {"Host", "rebind.attacker.example:7400"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = made;
    const Response r = app.Handle(request(c.method, "/api/diagnostics", c.headers, "{}"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(made, before + (c.status == 200 ? 1 : 0));
    if (c.status == 200) {
      EXPECT_EQ(r.body, "report text\n");
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"zarn-client-diagnostics.txt\"");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    }
  }
  // A GET loads the page, as for the other POST routes, and makes no report.
  const Response page = app.Handle(request("GET", "/api/diagnostics"));
  EXPECT_EQ(page.body, kIndex);
  EXPECT_EQ(app.Handle(request("PUT", "/api/diagnostics")).Header("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(made, 2);
}

TEST(PanelAppDiagnostics, WithoutAReportMakerTheRouteIsNotFound) {
  config::Config cfg = panelConfig();
  FakeAgent agent;
  App app(cfg, agent, pageFiles());
  const Response r = app.Handle(jsonPost("/api/diagnostics", "{}"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"诊断报告不可用\"}\n");
}

TEST_F(PanelApp, SetupBodies) {
  const std::string malformed = "{\"error\":\"请求格式错误\"}\n";
  const std::string emptyRefused = "{\"error\":\"服务端地址、客户端 ID、客户端密钥均不能为空\"}\n";
  struct Case {
    std::string name, body;
    int status;
    std::string answer;  // "" when the answer is the snapshot
    bool reachesAgent;
    std::string url = "", id = "", key = "";
  };
  const std::string padding(70000, ' ');
  const std::vector<Case> cases = {
      {"three keys", R"({"server_url":"http://s:7001","client_id":"cli_1","client_key":"k"})", 200, "", true,
       "http://s:7001", "cli_1", "k"},
      {"keys in other letter case", R"({"SERVER_URL":"u","Client_Id":"i","CLIENT_key":"k"})", 200, "", true,
       "u", "i", "k"},
      {"Unicode case folding of keys", "{\"server_url\":\"u\",\"client_id\":\"i\",\"client_\u212aey\":\"k\"}",
       200, "", true, "u", "i", "k"},
      {"values passed untrimmed", R"({"server_url":" u/ ","client_id":" i","client_key":"k "})", 200, "",
       true, " u/ ", " i", "k "},
      {"later key wins", R"({"client_id":"a","CLIENT_ID":"b","server_url":"u","client_key":"k"})", 200, "",
       true, "u", "b", "k"},
      {"other keys ignored",
       R"({"x":{"y":[1,{"client_id":5}]},"server_url":"u","client_id":"i","client_key":"k"})", 200, "", true,
       "u", "i", "k"},
      {"content after the first value", R"({"server_url":"u","client_id":"i","client_key":"k"} trailing {)",
       200, "", true, "u", "i", "k"},
      {"value complete within the limit", R"({"server_url":"u","client_id":"i","client_key":"k"})" + padding,
       200, "", true, "u", "i", "k"},
      {"empty strings", R"({"server_url":"","client_id":"","client_key":""})", 400, emptyRefused, true, "",
       "", ""},
      {"null value leaves a field empty", R"({"server_url":null,"client_id":"i","client_key":"k"})", 400,
       emptyRefused, true, "", "i", "k"},
      {"JSON null", "null", 400, emptyRefused, true, "", "", ""},
      {"invalid UTF-8 read as U+FFFD", "{\"server_url\":\"u\xff\",\"client_id\":\"i\",\"client_key\":\"k\"}",
       200, "", true, "u\xEF\xBF\xBD", "i", "k"},
      {"array", R"([{"server_url":"u","client_id":"i","client_key":"k"}])", 400, malformed, false},
      {"number for a key", R"({"server_url":5,"client_id":"i","client_key":"k"})", 400, malformed, false},
      {"object for a key", R"({"server_url":{},"client_id":"i","client_key":"k"})", 400, malformed, false},
      {"string body", R"("u")", 400, malformed, false},
      {"empty body", "", 400, malformed, false},
      {"white space only", " \n ", 400, malformed, false},
      {"truncated object", R"({"server_url":"u","client_id":"i")", 400, malformed, false},
      {"not JSON", "server_url=u&client_id=i&client_key=k", 400, malformed, false},
      {"value not complete within the limit",
       R"({"server_url":"u","client_id":"i","client_key":")" + std::string(70000, 'k') + "\"}", 400,
       malformed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = agent.setups;
    Response r = app.Handle(jsonPost("/api/setup", c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.answer.empty() ? SnapshotJSON(agent.snap) + "\n" : c.answer);
    EXPECT_EQ(agent.setups, before + (c.reachesAgent ? 1 : 0));
    if (c.reachesAgent) {
      EXPECT_EQ(agent.gotUrl, c.url);
      EXPECT_EQ(agent.gotId, c.id);
      EXPECT_EQ(agent.gotKey, c.key);
    }
  }
}

TEST_F(PanelApp, SetupRefusedWithTheAgentsText) {
  agent.setupError = "保存配置失败: open ./zarn-client.toml: permission denied <x>";
  Response r = app.Handle(jsonPost("/api/setup", R"({"server_url":"u","client_id":"i","client_key":"k"})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "{\"error\":\"保存配置失败: open ./zarn-client.toml: permission denied \\u003cx\\u003e\"}\n");
}

TEST_F(PanelApp, SnapshotJSONExactText) {
  agent.snap = agent::Snapshot{
      .Configured = true,
      .ServerURL = "http://mgmt:7001/?a=1&b=<2>",
      .ClientID = "cli_中文",
      .State = "error",
      .LastError = std::string("line\u2028sep\u2029para \"q\" \\ \x01\t\n bad:\xff\xc3(") + "end",
      .FrpcRunning = false,
      .FrpcError = "",
      .FrpcVersion = "0.70.1",
      .FrpcReason = "frp 服务端拒绝了令牌",
      .ConfigVersion = 9007199254740993,
      .LastSync = "2024-05-06T10:20:30+08:00",
      .Proxies = {},
      .ProxiesAsOf = "2024-05-06T10:20:25+08:00",
      .Logs = std::nullopt,
  };
  agent::ProxyView web, ssh;
  web.Name = "<b>web</b>", web.Type = "http", web.Local = "127.0.0.1:80",
  web.CustomDomain = "a.example,b.example";
  web.Status = "running", web.RemoteAddr = "a.example,b.example",
  web.StatusChangedAt = "2024-05-06T10:20:30+08:00";
  web.LocalOk = true, web.LocalCheckedAt = "2024-05-06T10:21:00+08:00";
  ssh.Name = "ssh", ssh.Type = "tcp", ssh.Local = "::1:22", ssh.RemotePort = 6000, ssh.Status = "start error";
  ssh.Error = "port & busy", ssh.Reason = "远端端口已被占用", ssh.LocalOk = false;
  agent::ProxyView dns;
  dns.Name = "dns", dns.Type = "udp", dns.Status = "running";
  agent.snap.Proxies = {web, ssh, dns};
  const std::string want =
      R"({"configured":true,"server_url":"http://mgmt:7001/?a=1\u0026b=\u003c2\u003e","client_id":"cli_中文",)"
      R"("state":"error","last_error":"line\u2028sep\u2029para \"q\" \\ \u0001\t\n bad:\ufffd\ufffd(end",)"
      R"("frpc_running":false,"frpc_error":"","frpc_version":"0.70.1","frpc_reason":"frp 服务端拒绝了令牌",)"
      R"("config_version":9007199254740993,)"
      R"("last_sync":"2024-05-06T10:20:30+08:00","proxies_as_of":"2024-05-06T10:20:25+08:00","proxies":[)"
      R"({"name":"\u003cb\u003eweb\u003c/b\u003e","type":"http","local":"127.0.0.1:80","remote_port":0,)"
      R"("custom_domain":"a.example,b.example","status":"running","error":"","reason":"",)"
      R"("remote_addr":"a.example,b.example","status_changed_at":"2024-05-06T10:20:30+08:00",)"
      R"("local_ok":true,"local_checked_at":"2024-05-06T10:21:00+08:00"},)"
      R"({"name":"ssh","type":"tcp","local":"::1:22","remote_port":6000,"custom_domain":"","status":"start error",)"
      R"("error":"port \u0026 busy","reason":"远端端口已被占用","remote_addr":"","status_changed_at":"",)"
      R"("local_ok":false,"local_checked_at":""},)"
      R"({"name":"dns","type":"udp","local":"","remote_port":0,"custom_domain":"","status":"running","error":"",)"
      R"("reason":"","remote_addr":"","status_changed_at":"","local_ok":null,"local_checked_at":""}],"logs":null})"
      "\n";
  EXPECT_EQ(app.Handle(request("GET", "/api/status")).body, want);

  agent.snap = agent::Snapshot{};
  agent.snap.State = "unconfigured";
  agent.snap.Logs = std::vector<std::string>{"a"};
  EXPECT_EQ(
      app.Handle(request("GET", "/api/status")).body,
      R"({"configured":false,"server_url":"","client_id":"","state":"unconfigured","last_error":"",)"
      R"("frpc_running":false,"frpc_error":"","frpc_version":"","frpc_reason":"","config_version":0,"last_sync":"",)"
      R"("proxies":[],"logs":["a"]})"
      "\n");
}

// Only requests that name the panel are served, and only same-origin JSON
// POSTs reach the agent.
TEST_F(PanelApp, HostOriginAndContentTypeChecks) {
  const std::string foreign = "{\"error\":\"请求来源不被允许\"}\n";
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"loopback address", "GET", "/healthz", {{"Host", "127.0.0.1:7400"}}, 200},
      {"metrics", "GET", "/metrics", {{"Host", "localhost:7400"}}, 200},
      {"metrics for another name", "GET", "/metrics", {{"Host", "rebind.attacker.example:7400"}}, 403},
      {"localhost", "GET", "/api/status", {{"Host", "localhost:7400"}}, 200},
      {"localhost in capitals", "GET", "/healthz", {{"Host", "LOCALHOST:7400"}}, 200},
      {"IPv6 loopback", "GET", "/healthz", {{"Host", "[::1]:7400"}}, 200},
      {"other name", "GET", "/api/status", {{"Host", "attacker.example:7400"}}, 403},
      {"rebound name", "GET", "/", {{"Host", "rebind.attacker.example"}}, 403},
      // A tunnel (ssh -L 8000:127.0.0.1:7400) brings the panel to another
      // port under a loopback name; only a rebound name must be refused.
      {"loopback address, tunnel port", "GET", "/api/status", {{"Host", "127.0.0.1:8000"}}, 200},
      {"localhost, tunnel port", "GET", "/", {{"Host", "localhost:8000"}}, 200},
      {"IPv6 loopback, tunnel port", "GET", "/healthz", {{"Host", "[::1]:1"}}, 200},
      {"loopback without a port", "GET", "/healthz", {{"Host", "127.0.0.1"}}, 200},
      {"rebound name that starts like localhost",
       "GET",
       "/api/status",
       {{"Host", "localhost.attacker.example:8000"}},
       403},
      {"rebound name holding the loopback address",
       "GET",
       "/api/status",
       {{"Host", "127.0.0.1.nip.io:7400"}},
       403},
      {"port not a number", "GET", "/healthz", {{"Host", "127.0.0.1:80a"}}, 403},
      {"port beyond 65535", "GET", "/healthz", {{"Host", "127.0.0.1:65536"}}, 403},
      {"empty port", "GET", "/healthz", {{"Host", "localhost:"}}, 403},
      {"two ports", "GET", "/healthz", {{"Host", "localhost:1:2"}}, 403},
      {"unclosed IPv6 name", "GET", "/healthz", {{"Host", "[::1:7400"}}, 403},
      {"empty host", "GET", "/healthz", {{"Host", ""}}, 403},
      {"foreign host on a POST",
       "POST",
       "/api/actions/stop",
       {{"Host", "evil:7400"}, {"Content-Type", json}},
       403},
      {"absolute target with a foreign host", "GET", "http://evil.example:7400/api/status", {}, 403},
      {"absolute target naming the panel", "GET", "http://127.0.0.1:7400/healthz", {}, 200},
      {"plain text POST", "POST", "/api/actions/stop", {{"Content-Type", "text/plain"}}, 403},
      {"form POST",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       403},
      {"POST without a content type", "POST", "/api/actions/stop", {}, 403},
      {"JSON with parameters",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", "Application/JSON; charset=utf-8"}},
       200},
      {"same origin",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", json}, {"Origin", "http://127.0.0.1:7400"}},
       200},
      {"same origin by name",
       "POST",
       "/api/actions/stop",
       {{"Host", "localhost:7400"}, {"Content-Type", json}, {"Origin", "http://LocalHost:7400"}},
       200},
      {"same origin through a tunnel",
       "POST",
       "/api/actions/stop",
       {{"Host", "127.0.0.1:8000"}, {"Content-Type", json}, {"Origin", "http://127.0.0.1:8000"}},
       200},
      {"origin naming the panel by another loopback name",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", json}, {"Origin", "http://localhost:7400"}},
       403},
      {"page on another loopback port",
       "POST",
       "/api/actions/stop",
       {{"Host", "127.0.0.1:8000"}, {"Content-Type", json}, {"Origin", "http://127.0.0.1:7400"}},
       403},
      {"page on another loopback port, panel's own host",
       "POST",
       "/api/setup",
       {{"Content-Type", json}, {"Origin", "http://localhost:3000"}},
       403},
      {"other origin",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", json}, {"Origin", "http://evil.example"}},
       403},
      {"opaque origin", "POST", "/api/actions/stop", {{"Content-Type", json}, {"Origin", "null"}}, 403},
      {"other scheme",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", json}, {"Origin", "https://127.0.0.1:7400"}},
       403},
      {"other port",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", json}, {"Origin", "http://127.0.0.1:8080"}},
       403},
      {"cross-site fetch",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", json}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"same-site fetch",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", json}, {"Sec-Fetch-Site", "same-site"}},
       403},
      {"same-origin fetch",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", json}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:7400"}},
       200},
      {"typed by the user",
       "POST",
       "/api/actions/stop",
       {{"Content-Type", json}, {"Sec-Fetch-Site", "none"}},
       200},
      {"setup from a form",
       "POST",
       "/api/setup",
       {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}},
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = agent.Calls();
    Response r = app.Handle(request(c.method, c.target, c.headers,
                                    R"({"server_url":"http://evil","client_id":"x","client_key":"y"})"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
    if (c.status == 403) {
      EXPECT_EQ(r.body, foreign);
      EXPECT_EQ(agent.Calls(), before);
    }
  }
}

// A connection whose peer may not use the panel: the health check answers,
// everything else is 403 (JSON for the API, a page otherwise) and nothing
// reaches the agent, also a request that is otherwise well formed.
TEST_F(PanelApp, RefusedPeerGetsOnlyTheHealthCheck) {
  const std::string json = "application/json";
  const struct {
    const char* name;
    std::string method, target;
    int status;
    std::string contentType;
  } cases[] = {
      {"health check", "GET", "/healthz", 200, json},
      {"health check, HEAD", "HEAD", "/healthz", 200, json},
      {"health check by an unclean path is not redirected", "GET", "//healthz", 403, "text/html"},
      {"status", "GET", "/api/status", 403, json},
      {"log", "GET", "/api/logs", 403, json},
      {"metrics", "GET", "/metrics", 403, json},
      {"the page", "GET", "/", 403, "text/html"},
      {"a page file", "GET", "/app.js", 403, "text/html"},
      {"stop", "POST", "/api/actions/stop", 403, json},
      {"setup", "POST", "/api/setup", 403, json},
      {"a method no route takes", "PUT", "/api/setup", 403, json},
  };
  agent.ready = agent::Snapshot{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = request(c.method, c.target, {{"Content-Type", json}, {"Origin", "http://" + kHost}},
                          R"({"server_url":"http://other","client_id":"x","client_key":"y"})");
    req.peerRefused = true;
    const Response r = app.Handle(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.Header("Content-Type").starts_with(c.contentType)) << r.Header("Content-Type");
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    if (c.status == 403 && c.method != "HEAD") {
      EXPECT_NE(r.body.find("无权使用此面板"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(agent.Calls(), 0);
  EXPECT_EQ(agent.snapshots, 0);
}

// The refusal says who may use the panel and how to be let in, naming the
// configured group when there is one.
TEST(PanelAppRefusal, TextNamesTheGroup) {
  FakeAgent agent;
  config::Config cfg = panelConfig();
  cfg.PanelGroup = "ops<&>";
  App app(cfg, agent, pageFiles());
  Request api = request("GET", "/api/status");
  api.peerRefused = true;
  const std::string body = app.Handle(api).body;
  EXPECT_NE(body.find("“ops\\u003c\\u0026\\u003e”的成员"), std::string::npos) << body;
  Request page = request("GET", "/");
  page.peerRefused = true;
  const std::string html = app.Handle(page).body;
  EXPECT_NE(html.find("“ops&lt;&amp;&gt;”"), std::string::npos) << html;

  config::Config none = panelConfig();
  App plain(none, agent, pageFiles());
  const std::string without = plain.Handle(api).body;
  EXPECT_NE(without.find("panel_group"), std::string::npos) << without;
}

TEST(PanelAppHosts, DefaultPortAndConfiguredAddress) {
  FakeAgent agent;
  config::Config port80 = panelConfig(80);
  App app80(port80, agent, pageFiles());
  EXPECT_EQ(app80.Handle(request("GET", "/healthz", {{"Host", "localhost"}})).status, 200);
  EXPECT_EQ(app80.Handle(request("GET", "/healthz", {{"Host", "localhost:80"}})).status, 200);

  config::Config lan = panelConfig();
  lan.PanelAddr = "192.168.7.5";
  App appLan(lan, agent, pageFiles());
  EXPECT_EQ(appLan.Handle(request("GET", "/healthz", {{"Host", "192.168.7.5:7400"}})).status, 200);
  EXPECT_EQ(appLan.Handle(request("GET", "/healthz", {{"Host", "192.168.7.6:7400"}})).status, 403);
  // The configured address is served on the panel's port only: another port
  // under a name that is not loopback could be anyone's.
  EXPECT_EQ(appLan.Handle(request("GET", "/healthz", {{"Host", "192.168.7.5:8000"}})).status, 403);
  Request post = request("POST", "/api/actions/start",
                         {{"Host", "192.168.7.5:7400"},
                          {"Content-Type", "application/json"},
                          {"Origin", "http://192.168.7.5:7400"}});
  EXPECT_EQ(appLan.Handle(post).status, 200);
}

TEST_F(PanelApp, PageFileRangesAndValidators) {
  const std::string size = std::to_string(kScript.size());
  Response full = app.Handle(request("GET", "/app.js"));
  const std::string etag = full.Header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(full.Header("Accept-Ranges"), "bytes");

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, contentRange;
  };
  const std::vector<Case> cases = {
      {"first bytes", {{"Range", "bytes=0-9"}}, 206, kScript.substr(0, 10), "bytes 0-9/" + size},
      {"middle to end",
       {{"Range", "bytes=13-"}},
       206,
       kScript.substr(13),
       "bytes 13-" + std::to_string(kScript.size() - 1) + "/" + size},
      {"suffix",
       {{"Range", "bytes=-5"}},
       206,
       kScript.substr(kScript.size() - 5),
       "bytes " + std::to_string(kScript.size() - 5) + "-" + std::to_string(kScript.size() - 1) + "/" + size},
      {"end past the size",
       {{"Range", "bytes=30-9999"}},
       206,
       kScript.substr(30),
       "bytes 30-" + std::to_string(kScript.size() - 1) + "/" + size},
      {"beyond the end", {{"Range", "bytes=9999-"}}, 416, "*", "bytes */" + size},
      {"malformed", {{"Range", "bytes=z-1"}}, 416, "*", ""},
      {"several ranges: whole file", {{"Range", "bytes=0-1,4-5"}}, 200, kScript, ""},
      {"empty suffix", {{"Range", "bytes=-0"}}, 416, "*", "bytes */" + size},
      {"empty suffix beside a range",
       {{"Range", "bytes=-0, 0-1"}},
       206,
       kScript.substr(0, 2),
       "bytes 0-1/" + size},
      {"suffix longer than the file",
       {{"Range", "bytes=-9999"}},
       206,
       kScript,
       "bytes 0-" + std::to_string(kScript.size() - 1) + "/" + size},
      {"end beyond 64 bits",
       {{"Range", "bytes=0-99999999999999999999999"}},
       206,
       kScript,
       "bytes 0-" + std::to_string(kScript.size() - 1) + "/" + size},
      {"start beyond 64 bits", {{"Range", "bytes=99999999999999999999999-"}}, 416, "*", "bytes */" + size},
      {"unit in capitals", {{"Range", "BYTES=0-9"}}, 206, kScript.substr(0, 10), "bytes 0-9/" + size},
      {"unit not understood: ignored", {{"Range", "items=0-1"}}, 200, kScript, ""},
      {"no range at all", {{"Range", "bytes=,"}}, 416, "*", ""},
      {"end before start", {{"Range", "bytes=5-1"}}, 416, "*", ""},
      {"If-Range of this version",
       {{"Range", "bytes=0-9"}, {"If-Range", etag}},
       206,
       kScript.substr(0, 10),
       "bytes 0-9/" + size},
      {"If-Range of another version", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}}, 200, kScript, ""},
      {"If-None-Match current", {{"If-None-Match", etag}}, 304, "", ""},
      {"If-None-Match in a list, weak", {{"If-None-Match", "\"x\", W/" + etag}}, 304, "", ""},
      {"If-None-Match other", {{"If-None-Match", "\"x\""}}, 200, kScript, ""},
      {"If-Match other", {{"If-Match", "\"x\""}}, 412, "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = app.Handle(request("GET", "/app.js", c.headers));
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
  }
  // The page at "/" carries the same validators as its file.
  Response page = app.Handle(request("GET", "/"));
  EXPECT_EQ(app.Handle(request("GET", "/", {{"If-None-Match", page.Header("ETag")}})).status, 304);
}

TEST(PanelAppPage, MissingIndexIsNotFound) {
  FakeAgent agent;
  config::Config cfg = panelConfig();
  App app(cfg, agent, {{"app.js", kScript}});
  for (const std::string path : {"/", "/anything", "/api/unknown"}) {
    SCOPED_TRACE(path);
    Response r = app.Handle(request("GET", path));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(app.Handle(request("GET", "/app.js")).body, kScript);
}

TEST(PanelAppPage, EmbeddedPageHasItsThreeFiles) {
  FakeAgent agent;
  config::Config cfg = panelConfig();
  App app(cfg, agent);
  Response page = app.Handle(request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>zarn 客户端面板</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"/app.js\"></script>"), std::string::npos);
  EXPECT_NE(app.Handle(request("GET", "/app.js")).body.find("function renderProxies"), std::string::npos);
  EXPECT_NE(app.Handle(request("GET", "/style.css")).body.find("#0f172a"), std::string::npos);
}

}  // namespace
}  // namespace zarn::panel
