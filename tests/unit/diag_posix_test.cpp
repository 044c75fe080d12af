// The diagnostics report's live checks against real servers on loopback, and
// the diagnose command: every check names its failure, and no secret shows.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/diagnose.hpp"
#include "diag/diag.hpp"
#include "frpc_fixture.hpp"
#include "mock_mgmt_fixture.hpp"
#include "panel/app.hpp"
#include "panel_fake_agent.hpp"

namespace zarn::diag {
namespace {

using namespace std::chrono_literals;
using Outcome = Check::Outcome;
using mgmttest::MockServer;
using zarn::testing::RefusingPort;
using zarn::testing::Sandbox;

Limits ShortLimits() {
  Limits l;
  l.connect = 3s;
  l.auth = 3s;
  l.frpcAdmin = 2s;
  l.panel = 2s;
  return l;
}

// A self-signed certificate for 127.0.0.1 and its key, made by openssl.
struct Certificate {
  Sandbox dir{"diag"};
  std::string cert = dir.File("cert.pem"), key = dir.File("key.pem");
  Certificate() {
    zarn::testing::Proc openssl(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1/O=zarn diag test"});
    openssl.Wait(10s);
  }
};

const Check* find(const std::vector<Check>& checks, const std::string& name) {
  for (const auto& c : checks) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

TEST(DiagChecks, EachCheckNamesItsFailure) {
  MockServer http;
  ASSERT_TRUE(http.Ok());
  Certificate cert;
  ASSERT_TRUE(std::filesystem::exists(cert.cert));
  MockServer https({"--tls-cert", cert.cert, "--tls-key", cert.key}, true);
  ASSERT_TRUE(https.Ok());
  zarn::testing::ScopedEnv a("HTTPS_PROXY", nullptr), b("https_proxy", nullptr), c("HTTP_PROXY", nullptr),
      d("http_proxy", nullptr);
  const RefusingPort refusing;
  const std::string closed = "127.0.0.1:" + std::to_string(refusing.Port());

  const std::string kResolve = "解析服务端地址", kConnect = "TCP 连接", kTls = "TLS 握手",
                    kAuth = "客户端认证", kAdmin = "frpc 管理端口";
  struct Want {
    Outcome outcome;
    std::string detailHas;  // a text the detail must hold
  };
  struct Case {
    const char* name;
    std::string url, key;
    bool insecure;
    std::map<std::string, Want> want;
  };
  const std::vector<Case> cases = {
      {"a name that does not resolve",
       "http://zarn-diag-check.invalid:8080",
       "k-1",
       false,
       {{kResolve, {Outcome::Failed, "zarn-diag-check.invalid"}},
        {kConnect, {Outcome::Skipped, "地址解析失败"}},
        {kTls, {Outcome::Skipped, "不是 https"}},
        {kAuth, {Outcome::Skipped, "无法连接服务端"}}}},
      {"nothing listening",
       "http://" + closed,
       "k-1",
       false,
       {{kResolve, {Outcome::Passed, "127.0.0.1"}},
        {kConnect, {Outcome::Failed, "127.0.0.1"}},
        {kAuth, {Outcome::Skipped, "无法连接服务端"}}}},
      {"TLS to a server without it",
       "https://127.0.0.1:" + std::to_string(http.Port()),
       "k-1",
       false,
       {{kConnect, {Outcome::Passed, "127.0.0.1:" + std::to_string(http.Port())}},
        {kTls, {Outcome::Failed, ""}},
        {kAuth, {Outcome::Failed, "Post \"https://127.0.0.1"}}}},
      {"a certificate nobody vouches for",
       https.Url(),
       "k-1",
       false,
       {{kTls, {Outcome::Failed, "CN"}}, {kAuth, {Outcome::Failed, "Post \"" + https.Url()}}}},
      {"the same certificate, checks off",
       https.Url(),
       "k-1",
       true,
       {{kTls, {Outcome::Passed, "zarn diag test"}}, {kAuth, {Outcome::Passed, "认证成功"}}}},
      {"a key the server refuses",
       http.Url(),
       "wrong-key",
       false,
       {{kConnect, {Outcome::Passed, ""}},
        {kTls, {Outcome::Skipped, ""}},
        {kAuth, {Outcome::Failed, "服务端返回 401"}}}},
      {"all well",
       http.Url(),
       "k-1",
       false,
       {{kResolve, {Outcome::Passed, ""}},
        {kConnect, {Outcome::Passed, ""}},
        {kAuth, {Outcome::Passed, "令牌到期"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.ServerURL = c.url;
    cfg.ClientID = "c-1";
    cfg.ClientKey = c.key;
    cfg.InsecureSkipTLS = c.insecure;
    cfg.FrpcAdminAddr = closed;
    cfg.FrpcAdminPassword = "pw";
    const auto t0 = std::chrono::steady_clock::now();
    const auto checks = LiveChecks(cfg, ShortLimits(), {});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    for (const auto& [name, want] : c.want) {
      const Check* got = find(checks, name);
      ASSERT_NE(got, nullptr) << name;
      EXPECT_EQ(got->outcome, want.outcome) << name << ": " << got->detail;
      EXPECT_NE(got->detail.find(want.detailHas), std::string::npos) << name << ": " << got->detail;
      if (want.outcome == Outcome::Failed) {
        EXPECT_FALSE(got->detail.empty()) << name;
      }
    }
    // No frpc listens there: the admin port check says so whatever the server does.
    const Check* admin = find(checks, kAdmin);
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->outcome, Outcome::Failed);
    EXPECT_NE(admin->detail.find("无应答"), std::string::npos) << admin->detail;
    EXPECT_FALSE(AllPassed(checks));
  }
}

TEST(DiagChecks, UnsetSettingsSkipTheirChecks) {
  config::Config cfg;
  const RefusingPort refusing;
  cfg.FrpcAdminAddr = "127.0.0.1:" + std::to_string(refusing.Port());
  const auto checks = LiveChecks(cfg, ShortLimits(), {});
  for (const char* name : {"解析服务端地址", "TCP 连接", "TLS 握手", "客户端认证"}) {
    const Check* c = find(checks, name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->outcome, Outcome::Skipped) << name;
    EXPECT_EQ(c->detail, "未设置服务端地址") << name;
  }
}

TEST(DiagChecks, AStopEndsTheChecksAtOnce) {
  // A server that takes the connection and never answers.
  MockServer slow;
  ASSERT_TRUE(slow.Ok());
  slow.Fault({{"route", "auth"}, {"delay_ms", 20000}});
  config::Config cfg;
  cfg.ServerURL = slow.Url();
  cfg.ClientID = "c-1";
  cfg.ClientKey = "k-1";
  const RefusingPort refusing;
  cfg.FrpcAdminAddr = "127.0.0.1:" + std::to_string(refusing.Port());
  Limits limits;  // the real ones: a stop must not wait for them
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto checks = LiveChecks(cfg, limits, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  const Check* auth = find(checks, "客户端认证");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->outcome, Outcome::Failed);
}

// A configuration full of canary secrets, frpc's file and output holding them
// too: the report names none of them, whether the client runs or not.
class DiagnoseCommand : public ::testing::Test {
 protected:
  const std::string kKey = "canaryKEY-8c1f", kPassword = "canaryPW-52d0", kToken = "canaryTOKEN-e7a4",
                    kProxyPassword = "canaryPROXY-0b9e";
  Sandbox dir{"diag"};
  std::string configPath = dir.File("zarn-client.toml");
  config::Config cfg;
  // Where nothing answers: the server, frpc's admin API, the proxy and a running client's panel.
  RefusingPort server, admin, proxy, panel;

  void SetUp() override {
    cfg.ConfigPath = configPath;
    cfg.DataDir = dir.File("data");
    cfg.ServerURL = "http://127.0.0.1:" + std::to_string(server.Port());
    cfg.ClientID = "c-1";
    cfg.ClientKey = kKey;
    cfg.FrpcAdminPassword = kPassword;
    cfg.FrpcAdminAddr = "127.0.0.1:" + std::to_string(admin.Port());
    cfg.ProxyURL = "http://user:" + kProxyPassword + "@127.0.0.1:" + std::to_string(proxy.Port());
    cfg.FrpcConfigPath = dir.File("data/frpc.toml");
    cfg.LogFile = dir.File("data/zarn-client.log");
    cfg.PanelPort = panel.Port();
    std::filesystem::create_directories(dir.File("data"));
    zarn::testing::WriteFile(cfg.FrpcConfigPath,
                             "serverAddr = \"frp.example\"\n\n[auth]\n  method = \"token\"\n  token = \"" +
                                 kToken + "\"\n\n[metadatas]\n  client_id = \"c-1\"\n  client_key = \"" +
                                 kKey + "\"\n\n[webServer]\n  password = \"" + kPassword + "\"\n");
    zarn::testing::WriteFile(cfg.LogFile + ".frpc",
                             "old line\nlogin to server with token " + kToken + "\nlast frpc line\n");
    ASSERT_TRUE(cfg.Save());
  }

  void expectNoSecret(const std::string& text) {
    for (const auto& secret : {kKey, kPassword, kToken, kProxyPassword}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " shows in:\n" << text;
    }
  }
};

TEST_F(DiagnoseCommand, WithNoClientRunning) {
  const auto before = std::filesystem::last_write_time(configPath);
  const auto out = app::Diagnose(configPath, ShortLimits());
  EXPECT_EQ(out.code, 1) << "the server and frpc do not answer";
  expectNoSecret(out.text);
  for (const char* part :
       {"zarn-client 诊断报告", "版本: 0.1.0", "平台: ", "client_key = \"******\"",
        "frpc_admin_password = \"******\"", "未能读取运行中的客户端", "login to server with token ******",
        "last frpc line", "  token = \"******\"", "[失败] TCP 连接", "[失败] frpc 管理端口"}) {
    EXPECT_NE(out.text.find(part), std::string::npos) << part << "\n" << out.text;
  }
  EXPECT_EQ(std::filesystem::last_write_time(configPath), before) << "diagnose wrote the configuration";
  EXPECT_FALSE(std::filesystem::exists(cfg.LogFile)) << "diagnose started the process log";
}

TEST_F(DiagnoseCommand, ReadsARunningClientThroughItsPanel) {
  panel::testing::FakeAgent agent;
  agent.snap.Configured = true;
  agent.snap.State = "error";
  agent.snap.LastError = "认证失败: 服务端返回 401";
  agent.snap.ConfigVersion = 9;
  agent.snap.Logs = std::vector<std::string>{"10:00:00 配置已应用，版本 9，代理数 1"};
  agent::ProxyView ssh;
  ssh.Name = "ssh", ssh.Type = "tcp", ssh.Local = "127.0.0.1:22", ssh.RemotePort = 6000,
  ssh.Status = "running";
  agent.snap.Proxies.push_back(ssh);
  agent.logs = std::vector<std::string>{"10:00:00 配置已应用，版本 9，代理数 1", "frpc says " + kToken};
  // The panel binds port 0; the configuration then names the port it got.
  config::Config panelCfg = cfg;
  panelCfg.PanelPort = 0;
  panel::App app(panelCfg, agent);
  std::jthread run([&](std::stop_token st) { (void)app.Run(st); });
  ASSERT_TRUE(zarn::testing::WaitUntil([&] { return app.BoundPort() != 0; }));
  cfg.PanelPort = app.BoundPort();
  ASSERT_TRUE(cfg.Save());

  const auto out = app::Diagnose(configPath, ShortLimits());
  expectNoSecret(out.text);
  for (const char* part :
       {"来源: 运行中的客户端（http://127.0.0.1:", "状态: error", "最近错误: 认证失败: 服务端返回 401",
        "配置版本: 9", "  ssh  类型 tcp  本地 127.0.0.1:22  远程端口 6000  状态 running",
        "10:00:00 配置已应用，版本 9，代理数 1", "frpc says ******"}) {
    EXPECT_NE(out.text.find(part), std::string::npos) << part << "\n" << out.text;
  }
  EXPECT_EQ(out.text.find("last frpc line"), std::string::npos)
      << "frpc's lines come from the running client";
}

// The panel on the configured port answers, but for other connection
// settings: the report says the panel belongs elsewhere, and a panel of this
// configuration passes.
TEST_F(DiagnoseCommand, SaysWhetherThePanelBelongsToThisConfiguration) {
  for (const bool same : {false, true}) {
    SCOPED_TRACE(same ? "same settings" : "other settings");
    panel::testing::FakeAgent agent;
    agent.snap.State = "running";
    agent.snap.ServerURL = same ? cfg.ServerURL : "https://elsewhere.example";
    agent.snap.ClientID = "c-1";
    config::Config panelCfg = cfg;
    panelCfg.PanelPort = 0;
    panel::App app(panelCfg, agent);
    std::jthread run([&](std::stop_token st) { (void)app.Run(st); });
    ASSERT_TRUE(zarn::testing::WaitUntil([&] { return app.BoundPort() != 0; }));
    cfg.PanelPort = app.BoundPort();
    ASSERT_TRUE(cfg.Save());
    const auto out = app::Diagnose(configPath, ShortLimits());
    if (same) {
      EXPECT_NE(out.text.find("[通过] 面板所属配置"), std::string::npos) << out.text;
    } else {
      EXPECT_NE(
          out.text.find("[失败] 面板所属配置（0 ms）: 面板上的客户端（服务端地址 https://elsewhere.example"),
          std::string::npos)
          << out.text;
    }
  }
}

TEST_F(DiagnoseCommand, NamesAConfigurationFileThatDoesNotExist) {
  const std::string missing = dir.File("elsewhere/none.toml");
  const auto out = app::Diagnose(missing, ShortLimits());
  EXPECT_NE(out.text.find("配置文件: " + missing + "（不存在"), std::string::npos) << out.text;
  EXPECT_FALSE(std::filesystem::exists(missing)) << "diagnose created the file";
  const auto present = app::Diagnose(configPath, ShortLimits());
  EXPECT_NE(present.text.find("配置文件: " + configPath + "\n"), std::string::npos) << present.text;
}

// Where frpc is found and what "frpc -v" says; each way it can fail is named,
// and one that never ends is cut off at the limit.
TEST(FrpcExecutable, FoundRunAndEachFailure) {
  Sandbox dir{"diag-frpc"};
  auto script = [&](const std::string& name, const std::string& body, bool executable = true) {
    const std::string path = dir.File(name);
    zarn::testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path,
                                 executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    return path;
  };
  struct Case {
    std::string program;
    Outcome outcome;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {zarn::testing::kFakeFrpc, Outcome::Passed, {"找到 " + zarn::testing::kFakeFrpc, " -v: 0.70.1"}},
      {"no-such-frpc-here",
       Outcome::Failed,
       {"exec: \"no-such-frpc-here\": executable file not found in $PATH"}},
      {script("not-executable", "echo 0.70.1", false), Outcome::Failed, {"permission denied"}},
      {script("fails", "echo 'unknown flag' >&2; exit 3"),
       Outcome::Failed,
       {"unknown flag", "exit status 3"}},
      {script("hangs", "exec sleep 30"), Outcome::Failed, {"内未结束"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto t0 = std::chrono::steady_clock::now();
    const Check got = FrpcExecutableCheck(c.program, "frpc_bin", 1500ms, {});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(got.name, "frpc 可执行文件");
    EXPECT_EQ(got.outcome, c.outcome) << got.detail;
    for (const auto& part : c.parts)
      EXPECT_NE(got.detail.find(part), std::string::npos) << part << "\n" << got.detail;
  }
}

// Diagnose checks the frpc a start would use: the carried one when the
// configured one is not found, and names it when not written out yet.
TEST_F(DiagnoseCommand, ChecksTheFrpcAStartWouldUse) {
  cfg.FrpcBin = zarn::testing::kFakeFrpc;
  ASSERT_TRUE(cfg.Save());
  auto out = app::Diagnose(configPath, ShortLimits(), "carried bytes");
  EXPECT_NE(out.text.find("[通过] frpc 可执行文件"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("0.70.1"), std::string::npos) << out.text;

  cfg.FrpcBin = "frpc-not-installed";
  ASSERT_TRUE(cfg.Save());
  out = app::Diagnose(configPath, ShortLimits(), "");
  EXPECT_NE(out.text.find("[失败] frpc 可执行文件"), std::string::npos) << out.text;
  out = app::Diagnose(configPath, ShortLimits(), "carried bytes");
  EXPECT_NE(out.text.find("[跳过] frpc 可执行文件: 使用本程序内嵌的 frpc"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("尚未写出，启动时写到 " + dir.File("data/bin/frpc.exe")), std::string::npos)
      << out.text;
  EXPECT_FALSE(std::filesystem::exists(dir.File("data/bin/frpc.exe"))) << "diagnose wrote the carried frpc";
}

}  // namespace
}  // namespace zarn::diag
