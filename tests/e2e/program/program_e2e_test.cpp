// The built client on loopback with the mock management server and the
// stand-in frpc: how a run starts and ends, the carried frpc, the start record
// and the systemd notification.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/un.h>
#include <utime.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "harness.hpp"

namespace zarn::e2e {
namespace {

using json = nlohmann::json;

// The programs under test: this build's own, or, with ZARN_E2E_LAUNCHER set
// (the Wine wrapper, which runs the program named by its first argument), a
// Windows build named by the variables below. The mock management server is
// always this build's: a Windows program under Wine reaches it on loopback.
const std::string kLauncher = EnvOr("ZARN_E2E_LAUNCHER", "");
const bool kWindows = !kLauncher.empty();
const std::string kClient = EnvOr("ZARN_E2E_CLIENT", ZARN_CLIENT_BINARY);
// The client built with a small carried frpc, and what it carries (on Linux a
// script that runs the stand-in, on Windows the stand-in itself).
const std::string kCarrying = EnvOr("ZARN_E2E_CARRYING", ZARN_CARRYING_BINARY);
const std::string kCarried = EnvOr("ZARN_E2E_CARRIED", ZARN_CARRIED_FILE);
const std::string kFakeFrpc = EnvOr("ZARN_E2E_FAKE_FRPC", FAKE_FRPC_BINARY);
const std::string kMock = MOCK_SERVER_BINARY;
// The usual way to stop the client: SIGTERM on Linux; under Wine SIGTERM
// kills a process outright, and SIGINT arrives as the console's Ctrl+C.
const int kStopSignal = kWindows ? SIGINT : SIGTERM;

// A path as the client names it.
std::string ForClient(const fs::path& p) {
  return kWindows ? WindowsPath(p) : p.string();
}

// A client's output with the paths in it as Linux names them, and Windows
// line ends as Linux ones.
std::string ToLinux(std::string text) {
  if (!kWindows) return text;
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  // A quoted value in a log record has its backslashes doubled.
  for (std::size_t at; (at = text.find("\\\\")) != std::string::npos;) text.erase(at, 1);
  for (std::size_t at = 0; (at = text.find("Z:\\", at)) != std::string::npos;) {
    const std::size_t end = std::min(text.find_first_of(" \"\n", at), text.size());
    const std::string asLinux = LinuxPath(text.substr(at, end - at));
    text.replace(at, end - at, asLinux);
    at += asLinux.size();
  }
  return text;
}

// A TOML basic string.
std::string TomlQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}
const std::string kVersionLine = "0.1.0 (unknown, 2026-12-02T13:11:31Z)";

const char* kSample = R"({"version":3,
  "frp":{"server_addr":"127.0.0.1","server_port":7000,"token":"frps-token"},
  "client":{"client_id":"e2e-client","name":"e2e"},
  "proxies":[
    {"name":"ssh","type":"tcp","local_ip":"127.0.0.1","local_port":22,"remote_port":6022},
    {"name":"web","type":"http","local_ip":"127.0.0.1","local_port":8080,"custom_domains":["web.example.com"]},
    {"name":"api","type":"https","local_ip":"127.0.0.1","local_port":8443,"subdomain":"api"}]})";

class Program : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kWindows) DeadlineScale() = 4;
    // Orphans of the client (an frpc it failed to stop) become our children,
    // so whether one was left behind can be seen without racing its end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    fs::create_directories(work_);
    // The client must be told both ports before it starts: its panel logs the
    // configured address before it binds, and frpc is given its admin port.
    panelPort_ = UnusedPort();
    adminPort_ = UnusedPort();
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The configuration file: the panel and frpc's admin API on unused ports, no
  // browser; extra lines (TOML) added at the end.
  void WriteConfig(const std::string& extra = "", const std::string& frpcBin = kFakeFrpc) {
    std::string text = "panel_port = " + std::to_string(panelPort_) + "\n" +
                       "frpc_admin_addr = \"127.0.0.1:" + std::to_string(adminPort_) + "\"\n" +
                       "frpc_admin_password = \"e2e-admin-pw\"\nopen_browser = false\n";
    if (!frpcBin.empty())
      text +=
          "frpc_bin = " + TomlQuote(fs::path(frpcBin).is_absolute() ? ForClient(frpcBin) : frpcBin) + "\n";
    WriteFile(work_ / "zarn-client.toml", text + extra);
    // As the client writes it: others may not read it (else every start warns).
    fs::permissions(work_ / "zarn-client.toml", fs::perms(0600));
  }
  std::string ConfiguredFor(int mockPort) const {
    return "server_url = \"http://127.0.0.1:" + std::to_string(mockPort) +
           "\"\nclient_id = \"e2e-client\"\nclient_key = \"e2e-key\"\n";
  }

  // The mock management server with the sample configuration; returns its port.
  int StartMock(const std::vector<std::string>& extra = {}) {
    WriteFile(root_ / "sample.json", kSample);
    std::vector<std::string> args{
        "--client-id", "e2e-client", "--client-key", "e2e-key",
        "--hold-ms",   "2000",       "--config",     (root_ / "sample.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // It binds port 0 and prints the port it got on its first line.
    mock_ = std::make_unique<Proc>(kMock, args, ProcOptions{root_, root_ / "mock", {}, false});
    const auto line = mock_->FirstLine();
    return line ? std::stoi(*line) : 0;
  }

  std::unique_ptr<Proc> StartClient(const std::string& binary = kClient, std::vector<std::string> args = {},
                                    std::map<std::string, std::string> env = {}) {
    env.emplace("FAKE_FRPC_RECORD", ForClient(root_ / "frpc-record"));
    env.emplace("FAKE_FRPC_LOGIN_DELAY_MS", "10");
    const fs::path out = root_ / ("out" + std::to_string(runs_++));
    if (!kWindows) return std::make_unique<Proc>(binary, args, ProcOptions{work_, out, env, false});
    args.insert(args.begin(), binary);
    return std::make_unique<Proc>(kLauncher, args, ProcOptions{work_, out, env, false});
  }

  // How many frpc processes run on this test's files. Under Wine a process's
  // command line is its Windows one, so the folder is looked for by name.
  int FrpcProcesses() const { return ProcessesWith({root_.filename().string(), "frpc.toml"}); }

  // Whether the frpc started with this pid (from the record) has ended. The
  // record holds Windows pids under Wine, where the process is looked for by
  // its command line instead; a Wine process may take a moment to go.
  bool FrpcGone(pid_t frpc) const {
    if (!kWindows) return !ProcessExists(frpc);
    return WaitUntil([&] { return FrpcProcesses() == 0; }, 5s);
  }

  // The pid of the n-th frpc started (0 until it has loaded its configuration).
  pid_t FrpcPid(int n = 0) const {
    std::smatch m;
    std::string text = ReadFile(root_ / "frpc-record");
    std::regex start("start pid=(\\d+) [^\\n]*result=ok");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), start); it != std::sregex_iterator();
         ++it) {
      if (n-- == 0) return std::stoi((*it)[1]);
    }
    return 0;
  }

  json Status() const {
    auto a = Http(panelPort_, "GET", "/api/status");
    json j = a.status == 200 ? json::parse(a.body, nullptr, false) : json();
    return j.is_object() ? j : json::object();  // not answering yet
  }

  zarn::testing::Sandbox sandbox_{"program"};
  const fs::path root_ = sandbox_.Path();
  const fs::path work_ = root_ / "work";
  int panelPort_ = 0, adminPort_ = 0, runs_ = 0;
  std::unique_ptr<Proc> mock_;
};

// The first start writes the configuration with its defaults and a fresh
// admin password, and a second start keeps it. The default panel port is held
// here (or by someone else: the outcome is the same), so each run ends with
// exit code 1 once start-up has done its work.
TEST_F(Program, FirstStartWritesTheConfiguration) {
  if (!kWindows) GTEST_SKIP() << "startup_e2e covers the Linux build in detail";
  TakenPort taken(7400);
  std::string password;
  for (int run : {1, 2}) {
    SCOPED_TRACE(run);
    auto client = StartClient();
    ASSERT_EQ(client->Wait(), 1) << client->Stdout();
    const std::string out = ToLinux(client->Stdout());
    // The system's own text follows "bind: ", which under Wine is not Windows' own.
    EXPECT_NE(out.find(" level=ERROR msg=运行失败 err=\"listen tcp 127.0.0.1:7400: bind: "),
              std::string::npos)
        << out;
    const std::string text = ReadFile(work_ / "zarn-client.toml");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("frpc_admin_password = \"([0-9a-f]{24})\"\n"))) << text;
    if (run == 1) {
      password = m[1];
      // The defaults' paths are placed beside the file, as a loaded file's are
      // (a TOML string: each backslash doubled).
      std::string data;
      for (char ch : WindowsPath(work_ / "data"))
        data += ch == '\\' ? std::string(2, ch) : std::string(1, ch);
      EXPECT_EQ(text, "data_dir = \"" + data +
                          "\"\npanel_addr = \"127.0.0.1\"\npanel_port = 7400\nserver_url = \"\"\n"
                          "client_id = \"\"\nclient_key = \"\"\nfrpc_bin = \"frpc\"\nproxy_url = \"\"\n"
                          "frpc_config_path = \"" +
                          data + "\\\\frpc.toml\"\nfrpc_admin_addr = \"127.0.0.1:7401\"\n" +
                          "frpc_admin_user = \"admin\"\nfrpc_admin_password = \"" + password +
                          "\"\nlog_file = \"" + data +
                          "\\\\zarn-client.log\"\nopen_browser = true\ninsecure_skip_tls = false\n" +
                          "panel_group = \"\"\n");
    } else {
      EXPECT_EQ(m[1], password);
    }
    EXPECT_TRUE(fs::is_directory(work_ / "data"));
  }
  // Both runs appended their records to the same log file: the start and the
  // failure each (a panel that never listened is not reported as started).
  const std::string log = ReadFile(work_ / "data" / "zarn-client.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_EQ(log.find("客户端面板已启动"), std::string::npos) << log;
}

TEST_F(Program, SignalStopsFrpcThenTheClientEndsWithZero) {
  const int mock = StartMock();
  const struct {
    const char* name;
    int sig;
    // As a shell starts a command in the background. The signal watch still
    // gets it: on Linux a blocked signal stays pending even when ignored.
    bool startedIgnoringIt;
    // Under Wine only SIGINT is a stop request (Ctrl+C); SIGTERM kills a
    // Wine process outright, and a shell's ignored signals are POSIX's.
    bool linuxOnly;
  } cases[] = {{"SIGINT", SIGINT, false, false},
               {"SIGTERM", SIGTERM, false, true},
               {"SIGINT ignored at start", SIGINT, true, true}};
  for (const auto& c : cases) {
    if (kWindows && c.linuxOnly) continue;
    SCOPED_TRACE(c.name);
    const int sig = c.sig;
    WriteConfig(ConfiguredFor(mock));
    fs::remove(root_ / "frpc-record");
    auto client = c.startedIgnoringIt ? StartClient("/bin/sh", {"-c", "trap '' INT; exec \"$0\"", kClient})
                                      : StartClient();
    ASSERT_TRUE(WaitUntil([&] { return FrpcPid() != 0; })) << client->Stdout();
    const pid_t frpc = FrpcPid();
    ASSERT_TRUE(WaitUntil([&] { return Status().value("state", "") == "running"; })) << client->Stdout();

    client->Signal(sig);
    ASSERT_EQ(client->Wait(), 0) << client->Stdout();
    // Stopped and reaped by the client itself: an frpc left to die with its
    // parent would have been handed to us and still be there.
    EXPECT_TRUE(FrpcGone(frpc));
    EXPECT_EQ(client->Stderr(), "");
    const std::string out = client->Stdout();
    EXPECT_EQ(out.find("level=ERROR"), std::string::npos) << out;
  }
}

TEST_F(Program, PanelPortTakenEndsTheRunWithOneAndNoFrpcLeft) {
  const int mock = StartMock();
  TakenPort taken;
  panelPort_ = taken.Port();
  WriteConfig(ConfiguredFor(mock));
  auto client = StartClient();
  ASSERT_EQ(client->Wait(), 1) << client->Stdout();
  const std::string out = ToLinux(client->Stdout());
  // Windows words the system error its own way (and Wine has no text for it).
  EXPECT_NE(out.find(" level=ERROR msg=运行失败 err=\"listen tcp 127.0.0.1:" + std::to_string(panelPort_) +
                     ": bind: " + (kWindows ? "" : "address already in use\"\n")),
            std::string::npos)
      << out;
  // The start record came first; the failure is the last line.
  EXPECT_LT(out.find("msg=\"zarn-client 启动\""), out.find("msg=运行失败"));
  EXPECT_EQ(out.find('\n', out.find("msg=运行失败")), out.size() - 1);
  // Whether or not the agent got as far as starting frpc, none is left.
  const pid_t frpc = FrpcPid();
  if (frpc != 0) {
    EXPECT_TRUE(FrpcGone(frpc));
  }
  EXPECT_EQ(FrpcProcesses(), 0);
}

TEST_F(Program, SetupFromThePanelBringsTheProxiesUp) {
  const int mock = StartMock();
  WriteConfig();
  auto client = StartClient(kClient, {}, {{"FAKE_FRPC_PROXY_STATUS", "api=start error:port already used"}});
  ASSERT_TRUE(WaitUntil([&] { return Status().value("state", "") == "unconfigured"; })) << client->Stdout();

  const std::string body = R"({"server_url":"http://127.0.0.1:)" + std::to_string(mock) +
                           R"(","client_id":"e2e-client","client_key":"e2e-key"})";
  auto a = Http(panelPort_, "POST", "/api/setup", body, "Content-Type: application/json\r\n");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body).value("configured", false), true);

  json st;
  ASSERT_TRUE(WaitUntil([&] {
    st = Status();
    if (st.value("state", "") != "running" || st["proxies"].size() != 3) return false;
    // "unknown" until frpc has logged in and reports its proxies.
    for (const auto& p : st["proxies"])
      if (p.value("status", "unknown") == "unknown") return false;
    return true;
  })) << st.dump()
      << client->Stdout();
  EXPECT_EQ(st["config_version"], 3);
  EXPECT_EQ(st["frpc_running"], true);
  std::map<std::string, std::pair<std::string, std::string>> byName;
  for (const auto& p : st["proxies"]) byName[p["name"]] = {p["status"], p["error"]};
  EXPECT_EQ(byName["ssh"], std::make_pair(std::string("running"), std::string()));
  EXPECT_EQ(byName["web"], std::make_pair(std::string("running"), std::string()));
  EXPECT_EQ(byName["api"], std::make_pair(std::string("start error"), std::string("port already used")));

  // frpc's own log reaches the panel, without its lines about the status polls
  // that the panel's status answers just made.
  std::string logs;
  EXPECT_TRUE(WaitUntil([&] {
    logs = Http(panelPort_, "GET", "/api/logs").body;
    return logs.find("[ssh] start proxy success") != std::string::npos &&
           logs.find("[api] start error: port already used") != std::string::npos;
  })) << logs;
  EXPECT_EQ(logs.find("http request: [/api/status]"), std::string::npos) << logs;

  // The setup was saved for the next start.
  const std::string saved = ReadFile(work_ / "zarn-client.toml");
  EXPECT_NE(saved.find("client_key = \"e2e-key\"\n"), std::string::npos) << saved;

  client->Signal(kStopSignal);
  ASSERT_EQ(client->Wait(), 0);
}

// One run of the client as a command (setup, status) in dir, to its end.
struct CommandRun {
  int code = -1;
  std::string out, err;
};
CommandRun RunCommand(const fs::path& dir, const fs::path& outDir, std::vector<std::string> args,
                      std::map<std::string, std::string> env = {}) {
  std::string program = kClient;
  if (kWindows) {
    args.insert(args.begin(), kClient);
    program = kLauncher;
  }
  Proc p(program, args, ProcOptions{dir, outDir, std::move(env), false});
  const auto code = p.Wait(30s);
  return {code.value_or(-1), ToLinux(p.Stdout()), ToLinux(p.Stderr())};
}

// Enrolment without the panel: `setup` hands the settings to the running
// client through its panel (the key from the environment, never shown), and
// `status` follows it from "no client" (3) through connecting (1) to running
// with every proxy up (0).
TEST_F(Program, SetupCommandEnrolsTheRunningClientAndStatusReportsIt) {
  const int mock = StartMock();
  WriteConfig();
  int n = 0;
  auto command = [&](std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.end(), {"-c", "zarn-client.toml"});
    return RunCommand(work_, root_ / ("cmd" + std::to_string(n++)), std::move(args), std::move(env));
  };
  const auto none = command({"status"});
  EXPECT_EQ(none.code, 3) << none.out << none.err;
  EXPECT_NE(none.err.find("没有客户端应答"), std::string::npos) << none.err;

  auto client = StartClient();
  ASSERT_TRUE(WaitUntil([&] { return Status().value("state", "") == "unconfigured"; })) << client->Stdout();
  const auto unconfigured = command({"status"});
  EXPECT_EQ(unconfigured.code, 1) << unconfigured.out;
  EXPECT_NE(unconfigured.out.find("状态: unconfigured"), std::string::npos) << unconfigured.out;

  const auto setup = command({"setup", "--server-url", "http://127.0.0.1:" + std::to_string(mock) + "/",
                              "--client-id", " e2e-client "},
                             {{"ZARN_CLIENT_KEY", " e2e-key "}});
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  EXPECT_NE(setup.out.find("运行中的客户端"), std::string::npos) << setup.out;
  EXPECT_NE(setup.out.find("client_key = \"******\""), std::string::npos) << setup.out;
  EXPECT_EQ(setup.out.find("e2e-key"), std::string::npos) << setup.out;
  // Saved by the client itself, trimmed as the panel's setup trims.
  const std::string saved = ReadFile(work_ / "zarn-client.toml");
  EXPECT_NE(saved.find("server_url = \"http://127.0.0.1:" + std::to_string(mock) + "\"\n"), std::string::npos)
      << saved;
  EXPECT_NE(saved.find("client_id = \"e2e-client\"\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("client_key = \"e2e-key\"\n"), std::string::npos) << saved;

  CommandRun up;
  ASSERT_TRUE(WaitUntil([&] { return (up = command({"status"})).code == 0; }, 30s)) << up.out << up.err;
  for (const char* part :
       {"状态: running", "客户端 ID: e2e-client", "配置版本: 3", "frpc 运行中: 是",
        "代理 (3):", "  ssh  状态 running  ", "  类型 tcp  本地 127.0.0.1:22  本地服务 ", "  远程端口 6022",
        "  web  状态 running  ", "  类型 http  本地 127.0.0.1:8080  本地服务 ", "  域名 web.example.com"}) {
    EXPECT_NE(up.out.find(part), std::string::npos) << part << "\n" << up.out;
  }
  const auto asJson = command({"status", "--json"});
  EXPECT_EQ(asJson.code, 0) << asJson.out;
  const json j = json::parse(asJson.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << asJson.out;
  EXPECT_EQ(j.value("healthy", false), true);
  EXPECT_EQ(j.value("state", ""), "running");
  EXPECT_EQ(j["proxies"].size(), 3u);
  EXPECT_FALSE(j.contains("logs"));

  client->Signal(kStopSignal);
  ASSERT_EQ(client->Wait(), 0);
  EXPECT_EQ(command({"status", "--json"}).code, 3);
}

// A proxy frpc could not start makes the client unhealthy for scripts, and
// the status names the proxy and frpc's reason.
TEST_F(Program, StatusCommandFailsWhileAProxyIsDown) {
  const int mock = StartMock();
  WriteConfig(ConfiguredFor(mock));
  auto client = StartClient(kClient, {}, {{"FAKE_FRPC_PROXY_STATUS", "api=start error:port already used"}});
  CommandRun st;
  ASSERT_TRUE(WaitUntil(
      [&] {
        st = RunCommand(work_, root_ / "status", {"status"});
        return st.out.find("  api  状态 start error") != std::string::npos;
      },
      30s))
      << st.out << st.err << client->Stdout();
  EXPECT_EQ(st.code, 1);
  EXPECT_NE(st.out.find("错误 port already used"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("状态: running"), std::string::npos) << st.out;
  client->Signal(kStopSignal);
  ASSERT_EQ(client->Wait(), 0);
}

// A configuration published while frpc runs: a change of the proxies alone is
// reloaded into the running frpc; a change of the frp server restarts it.
TEST_F(Program, PublishedConfigurationReloadsOrRestartsFrpc) {
  const int mock = StartMock();
  WriteConfig(ConfiguredFor(mock));
  auto client = StartClient();
  ASSERT_TRUE(WaitUntil([&] { return FrpcPid() != 0; })) << client->Stdout();
  const pid_t first = FrpcPid();
  ASSERT_TRUE(WaitUntil([&] { return Status().value("config_version", 0) == 3; })) << client->Stdout();

  json cfg = json::parse(kSample);
  auto publish = [&](int version) {
    cfg["version"] = version;
    auto a = Http(mock, "POST", "/_control/publish", cfg.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  };
  auto reloads = [&] {
    const std::string text = ReadFile(root_ / "frpc-record");
    return std::regex_search(text, std::regex("reload pid=" + std::to_string(first) + " [^\\n]*result=ok"));
  };

  cfg["proxies"].push_back({{"name", "db"},
                            {"type", "tcp"},
                            {"local_ip", "127.0.0.1"},
                            {"local_port", 5432},
                            {"remote_port", 6432}});
  publish(4);
  json st;
  ASSERT_TRUE(WaitUntil([&] {
    st = Status();
    return st.value("config_version", 0) == 4 && reloads();
  })) << st.dump()
      << client->Stdout();
  EXPECT_EQ(st["proxies"].size(), 4u);
  EXPECT_EQ(FrpcPid(1), 0) << "a proxy change started another frpc";
  EXPECT_EQ(FrpcProcesses(), 1);
  EXPECT_NE(ReadFile(work_ / "data" / "frpc.toml").find("name = \"db\""), std::string::npos);

  cfg["frp"]["server_port"] = 7100;
  publish(5);
  ASSERT_TRUE(WaitUntil([&] { return FrpcPid(1) != 0 && Status().value("config_version", 0) == 5; }))
      << Status().dump() << client->Stdout();
  EXPECT_NE(FrpcPid(1), first);
  EXPECT_EQ(FrpcPid(2), 0);
  EXPECT_NE(ReadFile(work_ / "data" / "frpc.toml").find("serverPort = 7100"), std::string::npos);
  if (!kWindows) {
    EXPECT_FALSE(ProcessExists(first));
  }
  EXPECT_EQ(FrpcProcesses(), 1);

  client->Signal(kStopSignal);
  ASSERT_EQ(client->Wait(), 0) << client->Stdout();
  EXPECT_EQ(FrpcProcesses(), 0);
}

// The panel's buttons: stop ends frpc, start runs it again, reconnect logs in
// afresh and restarts it.
TEST_F(Program, PanelStopStartAndReconnect) {
  const int mock = StartMock();
  WriteConfig(ConfiguredFor(mock));
  auto client = StartClient();
  ASSERT_TRUE(WaitUntil([&] { return FrpcPid() != 0 && Status().value("state", "") == "running"; }))
      << client->Stdout();
  auto action = [&](const std::string& name) {
    auto a = Http(panelPort_, "POST", "/api/actions/" + name, "{}", "Content-Type: application/json\r\n");
    EXPECT_EQ(a.status, 200) << name << ": " << a.body;
  };
  auto authRequests = [&] {
    auto a = Http(mock, "GET", "/_control/state");
    return a.status == 200 ? json::parse(a.body).value("auth_requests", -1) : -1;
  };

  action("stop");
  json st = Status();
  EXPECT_EQ(st.value("state", ""), "stopped");
  EXPECT_EQ(st.value("frpc_running", true), false);
  EXPECT_EQ(FrpcProcesses(), 0);
  action("start");
  ASSERT_TRUE(WaitUntil([&] { return FrpcPid(1) != 0 && Status().value("state", "") == "running"; }))
      << Status().dump() << client->Stdout();
  EXPECT_EQ(FrpcProcesses(), 1);

  const int auths = authRequests();
  action("reconnect");
  ASSERT_TRUE(WaitUntil([&] {
    return FrpcPid(2) != 0 && authRequests() > auths && Status().value("state", "") == "running";
  })) << Status().dump()
      << client->Stdout();
  EXPECT_EQ(FrpcProcesses(), 1);

  client->Signal(kStopSignal);
  ASSERT_EQ(client->Wait(), 0) << client->Stdout();
  EXPECT_EQ(FrpcProcesses(), 0);
}

// Another local user can neither read the status nor stop the tunnels of a
// client that root runs; root notices nothing, and the log names the user.
TEST_F(Program, AnotherLocalUserCanNeitherReadNorStop) {
  if (kWindows) GTEST_SKIP() << "Linux users (Wine runs every process as one user)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a request as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
    GTEST_SKIP() << "needs setpriv and curl";
  const int mock = StartMock();
  WriteConfig(ConfiguredFor(mock));
  auto client = StartClient();
  ASSERT_TRUE(WaitUntil([&] { return FrpcPid() != 0 && Status().value("state", "") == "running"; }))
      << client->Stdout();
  const pid_t frpc = FrpcPid();
  const std::string base = "http://127.0.0.1:" + std::to_string(panelPort_);
  auto asNobody = [&](std::vector<std::string> curlArgs) {
    std::vector<std::string> args = {"--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "/usr/bin/curl",
                                     "-s",
                                     "-o",
                                     "/dev/null",
                                     "-w",
                                     "%{http_code}",
                                     "-m",
                                     "10"};
    args.insert(args.end(), curlArgs.begin(), curlArgs.end());
    Proc p("/usr/bin/setpriv", args);
    p.Wait(20s);
    return p.Stdout();
  };
  EXPECT_EQ(asNobody({base + "/api/status"}), "403");
  EXPECT_EQ(asNobody({"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
                      base + "/api/actions/stop"}),
            "403");
  EXPECT_EQ(asNobody({base + "/healthz"}), "200");

  const json st = Status();  // root's
  EXPECT_EQ(st.value("state", ""), "running") << st.dump();
  EXPECT_EQ(st.value("frpc_running", false), true);
  EXPECT_EQ(FrpcPid(), frpc);
  EXPECT_EQ(FrpcPid(1), 0) << "frpc was restarted";
  EXPECT_TRUE(ProcessExists(frpc));
  EXPECT_NE(client->Stdout().find("level=WARN msg=面板拒绝了无权使用面板的用户 uid=65534"), std::string::npos)
      << client->Stdout();

  client->Signal(kStopSignal);
  ASSERT_EQ(client->Wait(), 0) << client->Stdout();
}

TEST_F(Program, StartRecordFields) {
  WriteConfig();
  auto client = StartClient();
  ASSERT_TRUE(client->WaitForStdout("客户端面板已启动")) << client->Stdout();
  client->Signal(kStopSignal);
  ASSERT_EQ(client->Wait(), 0);
  const std::string out = ToLinux(client->Stdout());
  std::istringstream lines(out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  const std::string port = std::to_string(panelPort_);
  const std::regex time(R"re(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))re");
  ASSERT_TRUE(std::regex_match(first.substr(0, first.find(' ')), time)) << first;
  EXPECT_EQ(first.substr(first.find(' ')), " level=INFO msg=\"zarn-client 启动\" version=\"" + kVersionLine +
                                               "\" panel=http://127.0.0.1:" + port);
  EXPECT_NE(
      second.find("level=INFO msg=客户端面板已启动 addr=127.0.0.1:" + port + " url=http://127.0.0.1:" + port),
      std::string::npos)
      << second;
}

TEST_F(Program, ExtractPrintsThePathOrSaysNothingIsCarried) {
  struct Case {
    const char* name;
    std::string binary;
    std::optional<std::string> dataDir;  // data_dir in the file; none for the default
    int code;
    std::string out;  // exact output, or the start of the ERROR record after the time
  };
  const std::string abs = work_.string();
  WriteFile(work_ / "plain-file", "x");
  const Case cases[] = {
      {"nothing carried", kClient, std::nullopt, 0, "当前构建未内嵌 frpc\n"},
      {"carried", kCarrying, std::nullopt, 0, abs + "/data/bin/frpc.exe\n"},
      {"carried, other data folder", kCarrying, "d/e", 0, abs + "/d/e/bin/frpc.exe\n"},
      {"data folder is a file", kCarrying, "plain-file", 1,
       " level=ERROR msg=\"释放内嵌 frpc 失败\" err=\"mkdir " + abs + "/plain-file: not a directory\"\n"},
      // Not the working directory: nothing is written there.
      {"empty data folder", kCarrying, "", 1,
       " level=ERROR msg=\"释放内嵌 frpc 失败\" err=\"数据目录 (data_dir) 为空\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_ / "data");
    WriteConfig(c.dataDir ? "data_dir = \"" + *c.dataDir + "\"\nlog_file = \"\"\n" : "");
    auto client = StartClient(c.binary, {"extract"});
    ASSERT_EQ(client->Wait(), c.code) << client->Stdout();
    const std::string out = ToLinux(client->Stdout());
    if (c.code == 0) {
      EXPECT_EQ(out, c.out);
    } else {
      ASSERT_EQ(out.rfind("time=", 0), 0u) << out;
      EXPECT_EQ(out.substr(out.find(' ')), c.out);
    }
    if (c.binary == kCarrying && c.code == 0) {
      const std::string path = c.out.substr(0, c.out.size() - 1);
      EXPECT_EQ(ReadFile(path), ReadFile(kCarried));
      if (!kWindows) {
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0755));
      }
      EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
    if (c.binary == kClient) {
      EXPECT_FALSE(fs::exists(work_ / "data" / "bin"));
    }
    EXPECT_FALSE(fs::exists(work_ / "bin"));
  }
}

TEST_F(Program, CarriedFrpcIsWrittenOnceAndRunsUnlessFrpcBinNamesAFile) {
  if (kWindows) GTEST_SKIP() << "tells the running file apart through Linux's /proc";
  const int mock = StartMock();
  const fs::path written = work_ / "data" / "bin" / "frpc.exe";
  struct Case {
    const char* name;
    std::string frpcBin;  // as written in the file
    bool writesCarried;   // the carried frpc is written out and run
  };
  const Case cases[] = {
      {"default name", "frpc", true},
      {"no frpc_bin", "", true},
      {"an existing file", kFakeFrpc, false},
      {"missing and not on the search path", "/nonexistent/frpc", true},
      {"capital letters, not on the search path", "FRPC.EXE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_ / "data");
    fs::remove(root_ / "frpc-record");
    WriteConfig(ConfiguredFor(mock) + (c.frpcBin.empty() ? "frpc_bin = \"\"\n" : ""), c.frpcBin);
    auto client = StartClient(kCarrying);
    ASSERT_TRUE(WaitUntil([&] { return FrpcPid() != 0; })) << client->Stdout();
    EXPECT_EQ(fs::exists(written), c.writesCarried);
    // The process that runs is the file the decision named.
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(FrpcPid()) + "/exe");
    EXPECT_EQ(exe, fs::canonical(kFakeFrpc).string());  // the carried script runs the stand-in too
    // The carried script marks what it was started as.
    const std::string env = ReadFile("/proc/" + std::to_string(FrpcPid()) + "/environ");
    EXPECT_EQ(env.find(std::string("CARRIED_FRPC=") + written.string() + '\0') != std::string::npos,
              c.writesCarried);
    // The file on disk keeps what the operator wrote.
    EXPECT_EQ(ReadFile(work_ / "zarn-client.toml").find("frpc.exe"), std::string::npos);
    client->Signal(SIGTERM);
    ASSERT_EQ(client->Wait(), 0) << client->Stdout();
  }

  // A second start with the same content writes nothing: the file keeps an old
  // modification time that any rewrite would have changed.
  WriteConfig(ConfiguredFor(mock), "frpc");
  utimbuf old{1000000000, 1000000000};
  ASSERT_EQ(::utime(written.c_str(), &old), 0);
  fs::remove(root_ / "frpc-record");
  auto client = StartClient(kCarrying);
  ASSERT_TRUE(WaitUntil([&] { return FrpcPid() != 0; })) << client->Stdout();
  struct stat st {};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  client->Signal(SIGTERM);
  ASSERT_EQ(client->Wait(), 0);
}

TEST_F(Program, KillingTheClientTakesFrpcWithIt) {
  const int mock = StartMock();
  WriteConfig(ConfiguredFor(mock));
  auto client = StartClient();
  ASSERT_TRUE(WaitUntil([&] { return FrpcPid() != 0; })) << client->Stdout();
  const pid_t frpc = FrpcPid();
  client->Signal(SIGKILL);
  ASSERT_EQ(client->Wait(), 128 + SIGKILL);
  if (!kWindows) {
    // The orphan is handed to us (subreaper): it must end on its own.
    EXPECT_TRUE(WaitUntil([&] { return ::waitpid(frpc, nullptr, WNOHANG) == frpc; }, 5s));
    EXPECT_FALSE(ProcessExists(frpc));
  }
  EXPECT_TRUE(FrpcGone(frpc));
}

TEST_F(Program, OpensTheBrowserOnlyWhenAsked) {
  if (kWindows) GTEST_SKIP() << "a Windows build opens the browser through rundll32, not xdg-open";
  // An xdg-open that notes its arguments, the only program on the search path.
  const fs::path bin = root_ / "bin", marker = root_ / "browser-opened";
  WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >>" + marker.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  for (bool open : {true, false}) {
    SCOPED_TRACE(open);
    fs::remove(marker);
    WriteConfig();
    if (open) {
      std::string text = ReadFile(work_ / "zarn-client.toml");
      text.replace(text.find("open_browser = false"), 20, "open_browser = true");
      WriteFile(work_ / "zarn-client.toml", text);
    }
    auto client = StartClient(kClient, {}, {{"PATH", bin.string()}});
    ASSERT_TRUE(client->WaitForStdout("客户端面板已启动")) << client->Stdout();
    // The browser comes 800 ms after the start; 2 s is ample for it to show.
    const bool opened = WaitUntil([&] { return fs::exists(marker); }, 2s);
    EXPECT_EQ(opened, open);
    if (open) {
      EXPECT_TRUE(WaitUntil([&] {
        return ReadFile(marker) == "http://127.0.0.1:" + std::to_string(panelPort_) + "\n";
      })) << ReadFile(marker);
    }
    client->Signal(SIGTERM);
    ASSERT_EQ(client->Wait(), 0);
  }
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() {
    ::close(fd_);
    fs::remove(path_);
  }
  // The next datagram, or "" when none comes within the limit.
  std::string Next(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST_F(Program, TellsSystemdWhenReadyAndWhenStopping) {
  if (kWindows) GTEST_SKIP() << "systemd is Linux's";
  const fs::path sock = fs::path("/tmp") / ("zarn-notify-" + std::to_string(::getpid()) + ".sock");
  {
    NotifySocket notify(sock);
    WriteConfig();
    auto client = StartClient(kClient, {}, {{"NOTIFY_SOCKET", sock.string()}});
    ASSERT_EQ(notify.Next(), "READY=1") << client->Stdout();
    EXPECT_EQ(Http(panelPort_, "GET", "/healthz").status, 200);  // ready means the panel answers
    client->Signal(SIGTERM);
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    ASSERT_EQ(client->Wait(), 0);
    EXPECT_EQ(notify.Next(100ms), "");  // nothing more
  }
  {
    // A panel that cannot listen never reports ready.
    NotifySocket notify(sock);
    TakenPort taken;
    panelPort_ = taken.Port();
    WriteConfig();
    auto client = StartClient(kClient, {}, {{"NOTIFY_SOCKET", sock.string()}});
    ASSERT_EQ(client->Wait(), 1);
    EXPECT_EQ(notify.Next(100ms), "");
  }
}

}  // namespace
}  // namespace zarn::e2e
