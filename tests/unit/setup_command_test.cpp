// `zarn-client setup` and `zarn-client status` against a panel over a scripted
// agent: where the key comes from, what is refused, and when the running
// client is told rather than its file written.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/setup_command.hpp"
#include "app/status_command.hpp"
#include "config/config.hpp"
#include "kit.hpp"
#include "panel_fake_agent.hpp"
#include "panel_running.hpp"
#include "platform/fs.hpp"
#include "ports.hpp"

namespace zarn::app {
namespace {

using namespace std::chrono_literals;
using panel::testing::FakeAgent;
using panel::testing::RunningPanel;
using zarn::testing::ReadFile;
using zarn::testing::RefusingPort;
using zarn::testing::Sandbox;
using zarn::testing::WriteFile;

const std::string kEmptyFields = "服务端地址、客户端 ID、客户端密钥均不能为空";

class SetupCommand : public ::testing::Test {
 protected:
  Sandbox dir{"setup"};
  std::string path = dir.File("zarn-client.toml");
  RefusingPort nobody;  // where no panel answers

  CommandLine Line(const std::string& url, const std::string& id, std::optional<std::string> keyFile) const {
    CommandLine cl;
    cl.subcommand = "setup";
    cl.configPath = path;
    cl.serverUrl = url;
    cl.clientId = id;
    cl.clientKeyFile = std::move(keyFile);
    return cl;
  }
  static SetupInputs Inputs(std::optional<std::string> env, std::optional<std::string> in = std::nullopt) {
    SetupInputs s;
    s.envKey = std::move(env);
    s.readStdin = [in]() -> Result<std::string> {
      if (!in) return Fail("read /dev/stdin: bad file descriptor");
      return *in;
    };
    s.panelLimit = 2s;
    return s;
  }
  // A configuration file naming the panel's port and a few settings of its own.
  void WriteConfig(int panelPort, const std::string& serverUrl = "", const std::string& clientId = "") {
    config::Config c;
    c.ConfigPath = path;
    c.PanelPort = panelPort;
    c.ServerURL = serverUrl;
    c.ClientID = clientId;
    c.FrpcBin = "/opt/frp/frpc";
    c.OpenBrowser = false;
    c.FrpcAdminPassword = "admin-pw-1234";
    ASSERT_TRUE(c.Save());
  }
};

// Each way the key arrives, and each value the panel's setup refuses, on a
// file that does not exist yet: a success creates it with the defaults and the
// trimmed key (owner-only) and never prints the key; a failure creates nothing.
TEST_F(SetupCommand, KeySourcesAndRefusals) {
  const std::string keyFile = dir.File("key.txt");
  WriteFile(keyFile, "k-file\r\n");
  const std::string bigFile = dir.File("big.txt");
  WriteFile(bigFile, std::string(70 << 10, 'k'));
  struct Case {
    const char* what;
    std::string url, id;
    std::optional<std::string> keyFile, env, in;
    int code;
    std::string savedKey;  // on success
    std::string error;     // on failure: part of the text on standard error
  };
  const Case cases[] = {
      {"environment", "https://m.example/", " c1 ", std::nullopt, "  k-env \n", std::nullopt, 0, "k-env", ""},
      {"standard input over the environment", "https://m.example", "c1", "-", "k-env", "k-stdin\n", 0,
       "k-stdin", ""},
      {"file", "https://m.example", "c1", keyFile, std::nullopt, std::nullopt, 0, "k-file", ""},
      {"no key at all", "https://m.example", "c1", std::nullopt, std::nullopt, std::nullopt, 2, "",
       "setup: 缺少客户端密钥"},
      {"missing key file", "https://m.example", "c1", dir.File("nope.txt"), std::nullopt, std::nullopt, 1, "",
       "读取客户端密钥文件失败"},
      {"unreadable standard input", "https://m.example", "c1", "-", std::nullopt, std::nullopt, 1, "",
       "从标准输入读取客户端密钥失败"},
      {"oversized key file", "https://m.example", "c1", bigFile, std::nullopt, std::nullopt, 1, "",
       "客户端密钥过长"},
      {"blank key", "https://m.example", "c1", std::nullopt, " \t\n", std::nullopt, 1, "", kEmptyFields},
      {"blank server URL", " / ", "c1", std::nullopt, "k", std::nullopt, 1, "", kEmptyFields},
      {"blank client ID", "https://m.example", "\u3000", std::nullopt, "k", std::nullopt, 1, "",
       kEmptyFields},
      {"server URL not http(s)", "ftp://m.example", "c1", std::nullopt, "k", std::nullopt, 1, "",
       "服务端地址格式不正确"},
      {"key not UTF-8", "https://m.example", "c1", std::nullopt, "k\xff", std::nullopt, 1, "",
       "有效的 UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    const auto out = RunSetup(Line(c.url, c.id, c.keyFile), Inputs(c.env, c.in));
    EXPECT_EQ(out.code, c.code) << out.stdoutText << out.stderrText;
    if (c.code != 0) {
      EXPECT_NE(out.stderrText.find(c.error), std::string::npos) << out.stderrText;
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->ServerURL, "https://m.example");
    EXPECT_EQ(cfg->ClientID, "c1");
    EXPECT_EQ(cfg->ClientKey, c.savedKey);
    EXPECT_EQ(cfg->PanelPort, 7400) << "created with the defaults";
    EXPECT_FALSE(platform::ModeReadableByOthers(path).has_value());
    EXPECT_EQ(out.stdoutText.find(c.savedKey), std::string::npos) << out.stdoutText;
    EXPECT_NE(out.stdoutText.find("client_key = \"******\""), std::string::npos) << out.stdoutText;
    EXPECT_NE(out.stdoutText.find("已按默认值创建"), std::string::npos) << out.stdoutText;
  }
}

// An existing file with no client answering on its panel: the connection
// settings change and everything else the file held stays.
TEST_F(SetupCommand, WritesAnExistingFileWhenNoClientAnswers) {
  WriteConfig(nobody.Port(), "https://old.example", "old-id");
  const auto out = RunSetup(Line("https://new.example", "new-id", std::nullopt), Inputs("new-key"));
  ASSERT_EQ(out.code, 0) << out.stderrText;
  EXPECT_NE(out.stdoutText.find("没有运行中的客户端应答"), std::string::npos) << out.stdoutText;
  EXPECT_EQ(out.stdoutText.find("admin-pw-1234"), std::string::npos) << out.stdoutText;
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ServerURL, "https://new.example");
  EXPECT_EQ(cfg->ClientID, "new-id");
  EXPECT_EQ(cfg->ClientKey, "new-key");
  EXPECT_EQ(cfg->PanelPort, nobody.Port());
  EXPECT_EQ(cfg->FrpcBin, "/opt/frp/frpc");
  EXPECT_FALSE(cfg->OpenBrowser);
  EXPECT_EQ(cfg->FrpcAdminPassword, "admin-pw-1234");
}

// A client answering on the file's panel with the file's connection settings
// is told through its setup route and saves the file itself; one with other
// settings belongs to another file and is left alone; the running client's
// refusal is the command's failure.
TEST_F(SetupCommand, TellsTheRunningClientOfThatFileOnly) {
  struct Case {
    const char* what;
    std::string fileServer, clientServer;  // the file's and the running client's server URL
    std::optional<std::string> setupError;
    int code;
    int setups;        // setup calls the running client received
    bool fileWritten;  // by the command itself
    std::string text;  // part of the output
  };
  const Case cases[] = {
      {"same settings (both unconfigured)", "", "", std::nullopt, 0, 1, false, "运行中的客户端"},
      {"same settings", "https://old.example", "https://old.example/", std::nullopt, 0, 1, false,
       "已接收设置"},
      // The panel shows the URL's password hidden.
      {"same settings, password hidden", "https://u:pw@old.example", "https://u:***@old.example",
       std::nullopt, 0, 1, false, "已接收设置"},
      {"another file's client", "https://old.example", "https://elsewhere.example", std::nullopt, 0, 0, true,
       "不是该配置文件的客户端"},
      {"refused by the client", "", "", "保存配置失败: no space left on device", 1, 1, false,
       "保存配置失败: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAgent agent;
    agent.snap.ServerURL = c.clientServer;
    agent.snap.ClientID = c.clientServer.empty() ? "" : "old-id";
    agent.setupError = c.setupError;
    RunningPanel panel(agent);
    ASSERT_NE(panel.Port(), 0);
    WriteConfig(panel.Port(), c.fileServer, c.fileServer.empty() ? "" : "old-id");
    const auto out = RunSetup(Line(" https://new.example/ ", "new-id", std::nullopt), Inputs("new-key\n"));
    EXPECT_EQ(out.code, c.code) << out.stdoutText << out.stderrText;
    EXPECT_NE((out.stdoutText + out.stderrText).find(c.text), std::string::npos)
        << out.stdoutText << out.stderrText;
    EXPECT_EQ(agent.setups, c.setups);
    if (c.setups > 0) {
      EXPECT_EQ(agent.gotUrl, "https://new.example");
      EXPECT_EQ(agent.gotId, "new-id");
      EXPECT_EQ(agent.gotKey, "new-key");
    }
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->ServerURL == "https://new.example", c.fileWritten) << cfg->ServerURL;
  }
}

class StatusCommand : public ::testing::Test {
 protected:
  Sandbox dir{"status"};
  std::string path = dir.File("zarn-client.toml");

  CommandOutput Run(int panelPort, bool json) {
    config::Config c;
    c.ConfigPath = path;
    c.PanelPort = panelPort;
    c.ServerURL = "https://m.example";
    c.ClientID = "c1";
    EXPECT_TRUE(c.Save());
    CommandLine cl;
    cl.subcommand = "status";
    cl.configPath = path;
    cl.json = json;
    return RunStatus(cl, 2s);
  }
};

agent::ProxyView Proxy(const std::string& name, const std::string& status, const std::string& error = "") {
  agent::ProxyView v;
  v.Name = name, v.Type = "tcp", v.Local = "127.0.0.1:22", v.RemotePort = 6000, v.Status = status,
  v.Error = error;
  return v;
}

// The exit code scripts and monitors go by, in text and in JSON alike.
TEST_F(StatusCommand, ExitCodeTellsWhetherTheClientIsHealthy) {
  struct Case {
    const char* what;
    std::string state;
    bool frpcRunning;
    std::vector<agent::ProxyView> proxies;
    std::string serverUrl;
    int code;
    std::string asOf = "";  // the proxies' states are frpc's last known ones, of this time
  };
  const Case cases[] = {
      {"running, every proxy up",
       "running",
       true,
       {Proxy("a", "running"), Proxy("b", "running")},
       "https://m.example",
       0},
      {"running without proxies", "running", true, {}, "https://m.example", 0},
      {"one proxy down",
       "running",
       true,
       {Proxy("a", "running"), Proxy("b", "start error", "port used")},
       "https://m.example",
       1},
      {"proxy not reported yet", "running", true, {Proxy("a", "unknown")}, "https://m.example", 1},
      {"frpc not running", "running", false, {}, "https://m.example", 1},
      {"agent in error", "error", true, {}, "https://m.example", 1},
      {"stopped", "stopped", false, {}, "https://m.example", 1},
      {"another configuration's client", "running", true, {}, "https://other.example", 1},
      {"states frpc did not confirm in time",
       "running",
       true,
       {Proxy("a", "running")},
       "https://m.example",
       1,
       "2027-01-02T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAgent agent;
    agent.snap.State = c.state;
    agent.snap.Configured = true;
    agent.snap.ServerURL = c.serverUrl;
    agent.snap.ClientID = "c1";
    agent.snap.FrpcRunning = c.frpcRunning;
    agent.snap.Proxies = c.proxies;
    agent.snap.ProxiesAsOf = c.asOf;
    agent.snap.Logs = std::vector<std::string>{"a log line"};
    RunningPanel panel(agent);
    const auto text = Run(panel.Port(), false);
    EXPECT_EQ(text.code, c.code) << text.stdoutText << text.stderrText;
    EXPECT_NE(text.stdoutText.find("状态: " + c.state + "\n"), std::string::npos) << text.stdoutText;
    EXPECT_EQ(text.stdoutText.find("注意: ") != std::string::npos, c.serverUrl != "https://m.example")
        << text.stdoutText;
    const auto asJson = Run(panel.Port(), true);
    EXPECT_EQ(asJson.code, c.code);
    const auto j = nlohmann::json::parse(asJson.stdoutText, nullptr, false);
    ASSERT_TRUE(j.is_object()) << asJson.stdoutText;
    EXPECT_EQ(j.value("healthy", true), c.code == 0);
    EXPECT_EQ(j.value("matches_config", false), c.serverUrl == "https://m.example");
    EXPECT_EQ(j["proxies"].size(), c.proxies.size());
    EXPECT_FALSE(j.contains("logs"));
  }
}

TEST_F(StatusCommand, ShowsEachProxyAndTheLastError) {
  FakeAgent agent;
  agent.snap.State = "running";
  agent.snap.ServerURL = "https://m.example";
  agent.snap.ClientID = "c1";
  agent.snap.FrpcRunning = true;
  agent.snap.ConfigVersion = 7;
  agent.snap.FrpcVersion = "0.70.1";
  agent.snap.LastSync = "2027-01-02T10:00:00Z";
  agent.snap.LastError = "获取配置失败: 服务端返回 502";
  agent.snap.FrpcError = "listen tcp 127.0.0.1:7400: bind: address already in use";
  agent.snap.FrpcReason = "frpc 本地管理端口已被占用";
  agent::ProxyView web = Proxy("web", "start error", "port used");
  web.Type = "http", web.Local = "127.0.0.1:80", web.RemotePort = 0, web.CustomDomain = "w.example";
  web.Reason = "远端端口已被占用";
  agent::ProxyView db = Proxy("db", "running");
  db.Local = "127.0.0.1:5432", db.RemoteAddr = "frps.example:6000", db.LocalOk = false;
  db.LocalCheckedAt = "2027-01-02T10:00:30Z", db.StatusChangedAt = "2027-01-02T09:59:00Z";
  db.Reason = "本地服务无法连接 (127.0.0.1:5432)";
  agent::ProxyView ok = Proxy("ok", "running");
  ok.LocalOk = true;
  agent.snap.Proxies = {Proxy("ssh", "running"), web, db, ok};
  RunningPanel panel(agent);
  const auto out = Run(panel.Port(), false);
  EXPECT_EQ(out.code, 1);
  for (const char* part :
       {"服务端: https://m.example\n", "客户端 ID: c1\n", "配置版本: 7\n", "最近同步: 2027-01-02T10:00:00Z\n",
        "frpc 运行中: 是\nfrpc 版本: 0.70.1\n", "最近错误: 获取配置失败: 服务端返回 502\n", "代理 (4):\n",
        "frpc 错误: frpc 本地管理端口已被占用 (listen tcp 127.0.0.1:7400: bind: address already in use)\n",
        "  ssh  状态 running  类型 tcp  本地 127.0.0.1:22  远程端口 6000\n",
        "  web  状态 start error  原因 远端端口已被占用  类型 http  本地 127.0.0.1:80  域名 w.example  "
        "错误 port used\n",
        "  db  状态 running  原因 本地服务无法连接 (127.0.0.1:5432)  类型 tcp  本地 127.0.0.1:5432  "
        "本地服务 无法连接  检查于 2027-01-02T10:00:30Z  远端 frps.example:6000  远程端口 6000  "
        "状态变化于 2027-01-02T09:59:00Z\n",
        "  ok  状态 running  类型 tcp  本地 127.0.0.1:22  本地服务 可连接  远程端口 6000\n"}) {
    EXPECT_NE(out.stdoutText.find(part), std::string::npos) << part << "\n" << out.stdoutText;
  }
}

TEST_F(StatusCommand, NoClientAnswering) {
  RefusingPort nobody;
  const auto text = Run(nobody.Port(), false);
  EXPECT_EQ(text.code, 3);
  EXPECT_NE(text.stderrText.find("没有客户端应答（http://127.0.0.1:" + std::to_string(nobody.Port()) + "）"),
            std::string::npos)
      << text.stderrText;
  const auto asJson = Run(nobody.Port(), true);
  EXPECT_EQ(asJson.code, 3);
  const auto j = nlohmann::json::parse(asJson.stdoutText, nullptr, false);
  ASSERT_TRUE(j.is_object()) << asJson.stdoutText;
  EXPECT_EQ(j.value("answered", true), false);
  EXPECT_EQ(j.value("healthy", true), false);
}

}  // namespace
}  // namespace zarn::app
