// The stand-in frpc behaves as the real frpc 0.70.1 was measured to, wherever
// this program can tell: how it ends at start, strict start against lenient
// reload, its refusals, frps going away and coming back, frps refusing
// proxies, what it logs about admin requests, and how it ends when stopped.
// Built for Linux and Windows (run under Wine).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "frpc/manager.hpp"
#include "frpc_fixture.hpp"
#include "kit.hpp"
#include "net/http_client.hpp"
#include "platform/process.hpp"

namespace zarn::frpc {
namespace {

using namespace std::chrono_literals;
using zarn::testing::FrpcFiles;
using zarn::testing::kFakeFrpc;
using zarn::testing::ReadFile;
using zarn::testing::WaitUntil;

// No wait for frpc to come up at the start: these tests watch the stand-in
// itself, also as it ends at once.
constexpr Timing kShort{500ms, 500ms, 50ms, 500ms, 0ms};

constexpr const char* kLoginFailTail =
    ". With loginFailExit enabled, no additional retries will be attempted";

std::string tcpProxy(const std::string& name, int remotePort) {
  return "[[proxies]]\nname = \"" + name +
         "\"\ntype = \"tcp\"\nlocalPort = 22\nremotePort = " + std::to_string(remotePort) + "\n\n";
}

// An http proxy carrying remotePort, a key only tcp and udp have.
constexpr const char* kHttpWithRemotePort =
    "[[proxies]]\nname = \"web\"\ntype = \"http\"\nlocalPort = 8080\ncustomDomains = [\"a.example.com\"]\n"
    "remotePort = 6000\n";

class StandInTest : public ::testing::Test {
 protected:
  StandInTest() {
    net::ClientOptions options;
    options.timeout = 5s;
    options.useEnvProxy = false;
    http_ = std::make_unique<net::HttpClient>(options);
  }

  void start(const std::map<std::string, std::string>& knobs = {},
             const std::string& proxies = FrpcFiles::kTwoProxies) {
    files.Write(knobs, proxies);
    frpc = std::make_unique<Manager>(files.Settings(kShort));
    ASSERT_TRUE(frpc->Start());
  }
  bool waitHealthy() {
    return WaitUntil([&] {
      auto r = get("/healthz");
      return r.status == 200;
    });
  }
  bool waitExit() {
    return WaitUntil([&] { return !frpc->Running(); }, 10s);
  }
  // status 0 when there was no answer.
  net::Response get(const std::string& target, const std::string& password = "pw",
                    const std::string& method = "GET") {
    net::Request req;
    req.method = method;
    req.url = "http://" + files.AdminAddr() + target;
    req.basicAuth = std::pair<std::string, std::string>{"admin", password};
    auto r = http_->Do(req);
    return r ? *r : net::Response{};
  }
  std::string lastLine() const {
    auto lines = frpc->Logs();
    return lines.empty() ? "" : lines.back();
  }
  // The raw status body once pred accepts it.
  bool waitStatus(const std::function<bool(const std::string&)>& pred, std::string* body = nullptr) {
    std::string seen;
    const bool ok = WaitUntil([&] {
      auto r = get("/api/status");
      seen = r.body;
      return r.status == 200 && pred(r.body);
    });
    if (body) *body = seen;
    return ok;
  }

  FrpcFiles files;
  std::unique_ptr<Manager> frpc;

 private:
  std::unique_ptr<net::HttpClient> http_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// With loginFailExit (frpc's default) each of these ends frpc with status 1
// within a second, its reason the last line of its output.
TEST_F(StandInTest, ExitsAtStartWithFrpcsReason) {
  const struct {
    const char* what;
    std::map<std::string, std::string> knobs;
    std::string proxies;
    std::string reason;
  } cases[] = {
      {"wrong token",
       {{"FAKE_FRPC_FRPS_TOKEN", "another"}},
       FrpcFiles::kTwoProxies,
       std::string("login to the server failed: token in login doesn't match token from configuration") +
           kLoginFailTail},
      {"frps unreachable",
       {{"FAKE_FRPC_FRPS_UNREACHABLE", "1"}},
       FrpcFiles::kTwoProxies,
       std::string("login to the server failed: dial tcp 127.0.0.1:7000: connect: connection refused") +
           kLoginFailTail},
      {"duplicated name",
       {},
       tcpProxy("dup", 6000) + tcpProxy("dup", 6001),
       "proxy name [dup] is duplicated"},
      {"key of another proxy type (start is strict)",
       {},
       kHttpWithRemotePort,
       "decode proxy at index 0: unmarshal ProxyConfig error: json: unknown field \"remotePort\""},
      {"tcpmux without its multiplexer",
       {},
       "[[proxies]]\nname = \"t-mux\"\ntype = \"tcpmux\"\nlocalPort = 22\ncustomDomains = "
       "[\"m.example.com\"]\n",
       "proxy t-mux: not support multiplexer: "},
  };
  files.loginFailExit = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.knobs, c.proxies);
    ASSERT_TRUE(waitExit());
    EXPECT_EQ(frpc->LastError(), "exit status 1: " + c.reason);
    EXPECT_EQ(lastLine(), c.reason);
    frpc.reset();
  }
}

// The token frps expects is the one the file names: a file with it logs in.
TEST_F(StandInTest, RightTokenLogsIn) {
  files.loginFailExit = true;
  start({{"FAKE_FRPC_FRPS_TOKEN", "secret"}});
  EXPECT_TRUE(waitStatus([](const std::string& b) { return contains(b, "\"status\":\"running\""); }));
  EXPECT_TRUE(frpc->Running());
}

// frpc binds its admin port before it dials frps: a taken port ends it at once.
TEST_F(StandInTest, TakenAdminPortEndsItBeforeDialling) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  holder.open(boost::asio::ip::tcp::v4());
  holder.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(files.Port())});
  holder.listen();
  start();
  ASSERT_TRUE(waitExit());
  EXPECT_EQ(frpc->LastError(), "exit status 1: " + lastLine());
  const std::string prefix = "listen tcp " + files.AdminAddr() + ": bind: ";
  EXPECT_EQ(lastLine().substr(0, prefix.size()), prefix) << lastLine();
#ifndef _WIN32
  EXPECT_EQ(lastLine(), prefix + "address already in use");
#endif
  for (const auto& line : frpc->Logs()) EXPECT_FALSE(contains(line, "try to connect to server")) << line;
}

// A reload is lenient unless asked to be strict; what it refuses comes back as
// 400 {"Code","Msg"} and leaves the running proxies as they were.
TEST_F(StandInTest, ReloadIsLenientUnlessAskedToBeStrict) {
  start();
  std::string before;
  ASSERT_TRUE(waitStatus(
      [](const std::string& b) { return contains(b, "\"ssh\"") && contains(b, "\"web\""); }, &before));

  const struct {
    std::string file;
    std::string target;
    std::string msg;
  } refusals[] = {
      {kHttpWithRemotePort, "/api/reload?strictConfig=true",
       "invalid argument: decode proxy at index 0: unmarshal ProxyConfig error: json: unknown field "
       "\"remotePort\""},
      {tcpProxy("dup", 6000) + tcpProxy("dup", 6001), "/api/reload",
       "invalid argument: proxy name [dup] is duplicated"},
      {"[[proxies]]\nname = \"x\"\ntype = \"nosuchtype\"\n", "/api/reload",
       "invalid argument: decode proxy at index 0: unknown proxy type: nosuchtype"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.msg);
    files.Write({}, r.file);
    auto answer = get(r.target);
    EXPECT_EQ(answer.status, 400);
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body;
    EXPECT_EQ(body.value("Code", 0), 400);
    EXPECT_EQ(body.value("Msg", ""), r.msg);
    EXPECT_EQ(get("/api/status").body, before);
  }

  // Not strict: the key of another proxy type is ignored and the proxy runs.
  files.Write({}, kHttpWithRemotePort);
  auto answer = get("/api/reload");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
  EXPECT_TRUE(waitStatus([](const std::string& b) {
    return contains(b, "\"web\"") && contains(b, "\"running\"") && !contains(b, "\"ssh\"");
  }));
  // Both old proxies went (web changed), the changed one came back.
  std::string out;
  for (const auto& line : frpc->Logs()) out += line + "\n";
  EXPECT_TRUE(contains(out, "] proxy removed: [web ssh]\n")) << out;
  EXPECT_TRUE(contains(out, "] proxy added: [web]\n")) << out;
  EXPECT_TRUE(contains(out, "] success reload conf\n")) << out;
}

// While frps is away frpc keeps running and answers {}, also before its first
// login (loginFailExit false); it logs in by itself once frps is back.
TEST_F(StandInTest, FrpsAwayAnswersEmptyThenTheSameProcessReconnects) {
  const std::map<std::string, std::string> away{{"FAKE_FRPC_FRPS_UNREACHABLE", "1"},
                                                {"FAKE_FRPC_RECONNECT_MS", "100"}};
  const std::map<std::string, std::string> back{{"FAKE_FRPC_RECONNECT_MS", "100"}};
  auto running = [](const std::string& b) { return contains(b, "\"ssh\"") && contains(b, "\"running\""); };
  start(away);
  ASSERT_TRUE(waitHealthy());
  const auto pid = frpc->ProcessId();
  EXPECT_EQ(get("/api/status").body, "{}\n");

  files.SetKnobs(back);
  EXPECT_TRUE(waitStatus(running));
  files.SetKnobs(away);
  EXPECT_TRUE(waitStatus([](const std::string& b) { return b == "{}\n"; }));
  files.SetKnobs(back);
  EXPECT_TRUE(waitStatus(running));
  EXPECT_TRUE(frpc->Running());
  EXPECT_EQ(frpc->ProcessId(), pid);
}

// frps's three refusals, each shown as "start error" with its text; frpc tries
// a refused proxy again by itself and it comes up once frps takes it.
TEST_F(StandInTest, RefusedProxiesAreRetriedUntilFrpsTakesThem) {
  start({{"FAKE_FRPC_FRPS_ALLOW_PORTS", "6000-6001"},
         {"FAKE_FRPC_FRPS_USED_PORTS", "6000"},
         {"FAKE_FRPC_FRPS_UNAVAILABLE_PORTS", "6001"},
         {"FAKE_FRPC_PROXY_RETRY_MS", "200"}},
        tcpProxy("a", 6000) + tcpProxy("b", 6001) + tcpProxy("c", 7000));
  auto row = [](const std::string& name, const std::string& status, const std::string& err) {
    return "{\"name\":\"" + name + "\",\"type\":\"tcp\",\"status\":\"" + status + "\",\"err\":\"" + err +
           "\"";
  };
  std::string body;
  EXPECT_TRUE(waitStatus(
      [&](const std::string& b) {
        return contains(b, row("a", "start error", "port already used")) &&
               contains(b, row("b", "start error", "port unavailable")) &&
               contains(b, row("c", "start error", "port not allowed"));
      },
      &body))
      << body;

  files.SetKnobs({{"FAKE_FRPC_PROXY_RETRY_MS", "200"}});
  EXPECT_TRUE(waitStatus(
      [&](const std::string& b) {
        return contains(b, row("a", "running", "")) && contains(b, row("b", "running", "")) &&
               contains(b, row("c", "running", ""));
      },
      &body))
      << body;
  EXPECT_FALSE(contains(ReadFile(files.Record()), "reload ")) << "no reload was asked for";
}

// frpc logs two lines per authenticated admin request (none for one that fails
// its authentication), and a refused reload's reason; with a log file its
// standard output carries none of them.
TEST_F(StandInTest, AdminRequestsAreLoggedLikeFrpc) {
  const std::string logFile = (files.Dir() / "own.log").string();
  files.logTo = logFile;
  start();
  ASSERT_TRUE(waitHealthy());
  ASSERT_EQ(get("/api/status").status, 200);
  ASSERT_EQ(get("/api/status", "wrong").status, 401);
  files.Write({}, tcpProxy("dup", 6000) + tcpProxy("dup", 6001));
  ASSERT_EQ(get("/api/reload").status, 400);

  std::string log;
  ASSERT_TRUE(WaitUntil([&] {
    log = ReadFile(logFile);
    return contains(log, "http response [/api/reload]: code [400]");
  }));
  EXPECT_TRUE(contains(log, " [I] [http/middleware.go:35] http request: [/api/status]\n")) << log;
  EXPECT_TRUE(contains(log, " [I] [http/middleware.go:38] http response [/api/status]: code [200]\n")) << log;
  EXPECT_TRUE(
      contains(log, "http response [/api/reload]: error: invalid argument: proxy name [dup] is duplicated\n"))
      << log;
  std::size_t statusRequests = 0;
  for (std::size_t at = 0; (at = log.find("http request: [/api/status]", at)) != std::string::npos; ++at)
    ++statusRequests;
  EXPECT_EQ(statusRequests, 1U) << "the refused request is not logged";
  EXPECT_FALSE(contains(log, "\x1b[")) << "a log file gets no colour codes";
  for (const auto& line : frpc->Logs()) ADD_FAILURE() << "on standard output: " << line;
}

// A frpc that dies on its own while it runs (FAKE_FRPC_EXIT_NOW written under it).
TEST_F(StandInTest, DiesWhenToldWhileRunning) {
  start();
  ASSERT_TRUE(waitStatus([](const std::string& b) { return contains(b, "\"running\""); }));
  files.SetKnobs({{"FAKE_FRPC_EXIT_NOW", "3"}});
  ASSERT_TRUE(waitExit());
  EXPECT_EQ(frpc->LastError(), "exit status 3: " + lastLine());
  EXPECT_EQ(lastLine(), "fake frpc: ending with exit code 3 (FAKE_FRPC_EXIT_NOW)");
}

// How frpc ends: /api/stop exits 0; a forced end reads "signal: terminated" on
// POSIX and "exit status 1" on Windows (TerminateProcess with code 1).
TEST_F(StandInTest, HowItEnds) {
  files.Write();
  for (const bool viaApi : {true, false}) {
    SCOPED_TRACE(viaApi ? "POST /api/stop" : "terminated");
    auto child = platform::ChildProcess::Start({kFakeFrpc, {"-c", files.Config()}, platform::Environment()});
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_TRUE(waitHealthy());
    if (viaApi) {
      ASSERT_EQ(get("/api/stop", "pw", "POST").status, 200);
    } else {
      (*child)->Terminate();
    }
    auto ended = (*child)->Wait();
    if (viaApi) {
      EXPECT_TRUE(ended) << ended.error().Message();
    } else {
      ASSERT_FALSE(ended);
#ifdef _WIN32
      EXPECT_EQ(ended.error().Message(), "exit status 1");
#else
      EXPECT_EQ(ended.error().Message(), "signal: terminated");
#endif
    }
  }
}

}  // namespace
}  // namespace zarn::frpc
