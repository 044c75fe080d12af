// The panel over real sockets on loopback: concurrency, limits and shutdown.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <optional>
#include <thread>
#include <vector>

#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "kit.hpp"
#include "panel/app.hpp"
#include "panel_fake_agent.hpp"
#include "panel_running.hpp"
#include "runtime/log.hpp"

namespace zarn::panel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::RunningPanel;
using Clock = std::chrono::steady_clock;

struct Client {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buf;

  explicit Client(int port) { stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }

  http::response<http::string_body> Do(http::verb method, const std::string& target, const std::string& host,
                                       const std::string& body = "", bool chunked = false) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host);
    if (method == http::verb::post) req.set(http::field::content_type, "application/json");
    req.body() = body;
    if (chunked) {
      req.chunked(true);
    } else {
      req.prepare_payload();
    }
    http::write(stream, req);
    http::response_parser<http::string_body> parser;
    parser.skip(method == http::verb::head);
    http::read(stream, buf, parser);
    return parser.release();
  }
};

TEST(PanelServer, ServesOverKeepAliveWithHeadWithoutBody) {
  FakeAgent agent;
  RunningPanel panel(agent);
  ASSERT_NE(panel.Port(), 0);
  Client c(panel.Port());
  auto head = c.Do(http::verb::head, "/healthz", panel.Host());
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "16");
  // Were a body sent after the HEAD answer, this second answer would be misread.
  auto get = c.Do(http::verb::get, "/healthz", panel.Host());
  EXPECT_EQ(get.result_int(), 200);
  EXPECT_EQ(get.body(), "{\"status\":\"ok\"}\n");
  auto range = c.Do(http::verb::get, "/app.js", panel.Host());
  EXPECT_EQ(range.result_int(), 200);
  EXPECT_EQ(range[http::field::content_type], "text/javascript; charset=utf-8");
  auto setup = c.Do(http::verb::post, "/api/setup", panel.Host(), R"({"server_url":5})");
  EXPECT_EQ(setup.result_int(), 400);
  EXPECT_EQ(setup.body(), "{\"error\":\"请求格式错误\"}\n");
  EXPECT_EQ(agent.setups, 0);
  auto [took, st] = panel.Stop();
  EXPECT_TRUE(st.has_value());
}

// Bodies of any size get the router's answer: only the first 64 KiB count,
// the rest is received and dropped, and a connection whose body went on is
// closed after the answer.
TEST(PanelServer, SetupBodyBeyondItsLimit) {
  FakeAgent agent;
  RunningPanel panel(agent);
  ASSERT_NE(panel.Port(), 0);
  const std::string setup = R"({"server_url":"https://m.example","client_id":"c1","client_key":"k1"})";
  const std::string spaces(2 << 20, ' ');
  const struct {
    const char* name;
    std::string body;
    bool chunked;
    int status;
    bool applied;    // the agent's Setup saw the three values
    bool keepAlive;  // the connection stays open for another request
  } cases[] = {
      {"small", setup, false, 200, true, true},
      {"2 MiB of spaces after the object", setup + spaces, false, 200, true, false},
      {"the same, chunked", setup + spaces, true, 200, true, false},
      {"object not complete within 64 KiB", R"({"server_url":")" + spaces + R"("})", false, 400, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(agent.mu);
      agent.setups = 0;
      agent.gotUrl = agent.gotId = agent.gotKey = "";
    }
    Client client(panel.Port());
    const auto res = client.Do(http::verb::post, "/api/setup", panel.Host(), c.body, c.chunked);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
    if (c.status == 400) {
      EXPECT_EQ(res.body(), "{\"error\":\"请求格式错误\"}\n");
    }
    EXPECT_EQ(res.keep_alive(), c.keepAlive);
    std::lock_guard lock(agent.mu);
    EXPECT_EQ(agent.setups, c.applied ? 1 : 0);
    if (c.applied) {
      EXPECT_EQ(agent.gotUrl, "https://m.example");
      EXPECT_EQ(agent.gotId, "c1");
      EXPECT_EQ(agent.gotKey, "k1");
    }
  }
}

TEST(PanelServer, ListenFailureIsReturned) {
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  FakeAgent agent;
  config::Config cfg;
  cfg.PanelPort = taken.local_endpoint().port();
  App app(cfg, agent);
  bool listening = false;
  app.OnListening([&] { listening = true; });
  std::stop_source never;
  Status st = app.Run(never.get_token());
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(listening);
  EXPECT_NE(st.error().Message().find("127.0.0.1:" + std::to_string(cfg.PanelPort)), std::string::npos)
      << st.error().Message();
#ifdef _WIN32
  // The system's text for WSAEADDRINUSE ("Only one usage of each socket address ..."), or its
  // number where the system has no text for it (Wine).
  EXPECT_TRUE(st.error().Message().find("Only one usage") != std::string::npos ||
              st.error().Message().find("10048") != std::string::npos)
      << st.error().Message();
#else
  EXPECT_NE(st.error().Message().find("in use"), std::string::npos) << st.error().Message();
#endif
}

// Who the system says is on the other end decides, once per connection,
// before a byte is read: a user who may not use the panel (a foreign SID, a
// foreign uid) gets 403 for everything but the health check, never reaches
// the agent, and is logged once for a burst of refusals; a peer that cannot
// be identified is refused as well.
TEST(PanelServerPeers, ForeignUserAndUnknownPeerAreRefused) {
  zarn::testing::Sandbox box("peers");
  const std::string logPath = (box.Path() / "process.log").string();
  platform::PeerIdentity stranger;
#ifdef _WIN32
  stranger.sid = "S-1-5-21-1111111111-2222222222-3333333333-1001";
  stranger.groups = {{"S-1-1-0", 0x7}, {"S-1-5-32-545", 0x7}};
#else
  stranger.uid = 4242424242u;
#endif
  stranger.pid = 4321;
  std::mutex mu;
  int lookups = 0;
  std::optional<Error> failure;
  FakeAgent agent;
  agent.ready = agent::Snapshot{};
  log::Setup(logPath);
  {
    RunningPanel panel(agent, [&](App& app) {
      app.IdentifyPeersWith([&](const platform::TcpEndpoint& local,
                                const platform::TcpEndpoint& remote) -> Result<platform::PeerIdentity> {
        std::lock_guard lock(mu);
        ++lookups;
        EXPECT_EQ(local.port, app.BoundPort());
        EXPECT_NE(remote.port, local.port);
        if (failure) return Fail(*failure);
        return stranger;
      });
    });
    ASSERT_NE(panel.Port(), 0);
    for (int connection = 0; connection < 2; ++connection) {
      Client c(panel.Port());
      const auto status = c.Do(http::verb::get, "/api/status", panel.Host());
      EXPECT_EQ(status.result_int(), 403);
      EXPECT_NE(status.body().find("无权使用此面板"), std::string::npos) << status.body();
      const auto stop = c.Do(http::verb::post, "/api/actions/stop", panel.Host(), "{}");
      EXPECT_EQ(stop.result_int(), 403);
      const auto health = c.Do(http::verb::get, "/healthz", panel.Host());
      EXPECT_EQ(health.result_int(), 200);
      EXPECT_EQ(health.body(), "{\"status\":\"ok\"}\n");
    }
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(lookups, 2);  // once per connection, not per request
      failure = Error("对端套接字不在本机的连接表中");
    }
    Client unknown(panel.Port());
    EXPECT_EQ(unknown.Do(http::verb::get, "/api/logs", panel.Host()).result_int(), 403);
    panel.Stop();
  }
  log::Setup("");
  EXPECT_EQ(agent.Calls(), 0);
  EXPECT_EQ(agent.snapshots, 0);
  const std::string text = zarn::testing::ReadFile(logPath);
  const std::string refused = "level=WARN msg=面板拒绝了无权使用面板的用户";
  const auto first = text.find(refused);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(refused, first + 1), std::string::npos) << "logged more than once:\n" << text;
#ifdef _WIN32
  EXPECT_NE(text.find("uid=S-1-5-21-1111111111-2222222222-3333333333-1001", first), std::string::npos)
      << text;
#else
  EXPECT_NE(text.find("uid=4242424242 user=\"\" pid=4321", first), std::string::npos) << text;
#endif
  EXPECT_NE(text.find("level=WARN msg=面板拒绝了无法识别用户的连接 peer=127.0.0.1:"), std::string::npos)
      << text;
}

#ifdef __linux__
// A listener that fails for good ends Run with that failure; the server does
// not go on retrying. (Shutting a listening socket down makes Linux accept
// fail with EINVAL.)
TEST(PanelServer, AcceptFailureIsReturned) {
  FakeAgent agent;
  RunningPanel panel(agent);
  ASSERT_NE(panel.Port(), 0);
  int listener = -1;
  for (int fd = 0; fd < 4096 && listener < 0; ++fd) {
    int accepting = 0;
    socklen_t len = sizeof accepting;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == panel.Port()) {
      listener = fd;
    }
  }
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  const auto st = panel.Ended(3s);
  ASSERT_TRUE(st.has_value()) << "Run did not return";
  ASSERT_FALSE(st->has_value());
  EXPECT_NE(st->error().Message().find("accept tcp 127.0.0.1:" + std::to_string(panel.Port()) + ": "),
            std::string::npos)
      << st->error().Message();
}
#endif

// The hook a service manager's readiness hangs on: called once, when the
// panel already answers.
TEST(PanelServer, OnListeningWhenServing) {
  FakeAgent agent;
  config::Config cfg;
  cfg.PanelPort = 0;
  App app(cfg, agent);
  int calls = 0;
  int status = 0;
  std::stop_source stop;
  app.OnListening([&] {
    ++calls;
    Client c(app.BoundPort());
    status = c.Do(http::verb::get, "/healthz", "127.0.0.1:" + std::to_string(app.BoundPort())).result_int();
    stop.request_stop();
  });
  Status st = app.Run(stop.get_token());
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status, 200);
}

// A client that never finishes its header is cut off after the 10 s limit,
// and meanwhile other connections are served as usual.
// A connection that never finishes its header is closed at the header limit
// (10 s unless set; shortened here), while other connections are served.
TEST(PanelServerConcurrency, HeaderReadLimit) {
  FakeAgent agent;
  RunningPanel panel(agent, [](App& app) { app.HeaderReadLimit(1s); });
  asio::io_context ioc;
  tcp::socket slow(ioc);
  slow.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), panel.Port()));
  const std::string partial = "GET /healthz HTTP/1.1\r\nHost: " + panel.Host() + "\r\n";
  asio::write(slow, asio::buffer(partial));
  const auto t0 = Clock::now();

  Client other(panel.Port());
  EXPECT_EQ(other.Do(http::verb::get, "/healthz", panel.Host()).result_int(), 200);

  char byte;
  boost::system::error_code ec;
  slow.read_some(asio::buffer(&byte, 1), ec);  // returns when the server closes
  const auto waited = Clock::now() - t0;
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_GE(waited, 900ms);
  EXPECT_LE(waited, 4s);
}

// Sends text on sock and reads one answer, for at most 5 s. status is 0 when
// the connection ended (or nothing came) instead.
struct RawOutcome {
  int status = 0;
  boost::system::error_code ec;
  Clock::duration took{};
};
RawOutcome SendRaw(asio::io_context& ioc, tcp::socket& sock, const std::string& text) {
  asio::write(sock, asio::buffer(text));
  const auto t0 = Clock::now();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  RawOutcome out;
  bool done = false;
  http::async_read(sock, buf, res, [&](const boost::system::error_code& ec, std::size_t) {
    out.ec = ec;
    done = true;
  });
  ioc.restart();
  ioc.run_for(5s);
  out.took = Clock::now() - t0;
  if (!done) {
    sock.cancel();
    ioc.restart();
    ioc.run();
    out.ec = asio::error::timed_out;
  } else if (!out.ec) {
    out.status = res.result_int();
  }
  return out;
}

// Between requests a kept-alive connection may stay quiet longer than the
// header limit (up to the idle limit); the header limit runs from the first
// byte of the next request.
TEST(PanelServerConcurrency, IdleKeepAliveHasNoLimit) {
  FakeAgent agent;
  constexpr auto kLimit = 400ms;
  RunningPanel panel(agent, [&](App& app) { app.HeaderReadLimit(kLimit); });
  ASSERT_NE(panel.Port(), 0);
  const std::string header = "GET /healthz HTTP/1.1\r\nHost: " + panel.Host() + "\r\n";
  const struct {
    const char* name;
    std::string next;  // sent after the pause
    bool answered;     // else the connection is closed about one limit after it
  } cases[] = {
      {"complete request", header + "\r\n", true},
      {"header never finished", header, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), panel.Port()));
    EXPECT_EQ(SendRaw(ioc, sock, header + "\r\n").status, 200);
    std::this_thread::sleep_for(3 * kLimit);
    const RawOutcome next = SendRaw(ioc, sock, c.next);
    if (c.answered) {
      EXPECT_EQ(next.status, 200) << next.ec.message();
    } else {
      EXPECT_EQ(next.status, 0);
      EXPECT_TRUE(next.ec == http::error::end_of_stream || next.ec == asio::error::eof ||
                  next.ec == asio::error::connection_reset)
          << next.ec.message();
      EXPECT_GE(next.took, kLimit - 50ms);
      EXPECT_LT(next.took, kLimit + 2s);
    }
  }
}

TEST(PanelServerConcurrency, ShutdownWithIdleConnectionsIsPrompt) {
  FakeAgent agent;
  RunningPanel panel(agent);
  Client idle1(panel.Port()), idle2(panel.Port());
  EXPECT_EQ(idle1.Do(http::verb::get, "/healthz", panel.Host()).result_int(), 200);
  auto [took, st] = panel.Stop();
  EXPECT_TRUE(st.has_value());
  EXPECT_LT(took, 2s);
}

// An action that takes long neither delays other requests nor holds the
// shutdown beyond its limit.
TEST(PanelServerConcurrency, ShutdownWithARunningRequest) {
  FakeAgent agent;
  agent.holdStop = true;
  constexpr auto kLimit = 1500ms;
  RunningPanel panel(agent, [&](App& app) {
    EXPECT_EQ(app.ShutdownLimit(), 5s);  // the real one
    app.ShutdownLimit(kLimit);
  });
  struct Release {
    FakeAgent& a;
    ~Release() { a.ReleaseStop(); }
  } release{agent};
  const int port = panel.Port();
  const std::string host = panel.Host();
  auto pending = std::async(std::launch::async, [port, host] {
    try {
      Client c(port);
      return static_cast<int>(c.Do(http::verb::post, "/api/actions/stop", host).result_int());
    } catch (const std::exception&) {
      return -1;  // the connection was closed by the shutdown
    }
  });
  {
    std::unique_lock lock(agent.mu);
    ASSERT_TRUE(agent.cv.wait_for(lock, 5s, [&] { return agent.insideStop; }));
  }
  for (int i = 0; i < 3; ++i) {
    Client c(port);
    const auto t0 = Clock::now();
    EXPECT_EQ(c.Do(http::verb::get, "/api/status", host).result_int(), 200);
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  // The request in progress is held until released below: the shutdown waits
  // for it, then gives up on it.
  auto [took, st] = panel.Stop();
  EXPECT_TRUE(st.has_value());
  EXPECT_GE(took, kLimit / 2);
  EXPECT_LT(took, kLimit * 3);
  agent.ReleaseStop();
  EXPECT_EQ(pending.get(), -1);
}

template <class Pred>
bool WaitFor(std::chrono::milliseconds limit, Pred pred) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

#ifdef __linux__
int ThreadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator{}));
}
#endif

// Status calls that hang (snapshots waiting on an frpc that does not answer)
// hold up neither the rest of the panel nor the operator's actions, and a pile
// of them waits on a few threads instead of a thread each.
TEST(PanelServerConcurrency, HungAgentCallsDoNotStallOthers) {
  FakeAgent agent;
  agent.holdSnapshot = true;
  agent.logs = std::vector<std::string>{"line"};
  RunningPanel panel(agent);
  ASSERT_NE(panel.Port(), 0);
  struct Release {
    FakeAgent& a;
    ~Release() { a.ReleaseSnapshot(); }
  } release{agent};
  const int port = panel.Port();
  const std::string host = panel.Host();
#ifdef __linux__
  const int threadsBefore = ThreadCount();
#endif

  constexpr int kCalls = 200;  // within the panel's connection limit, far above its threads
  asio::io_context ioc;
  std::vector<tcp::socket> hung;
  for (int i = 0; i < kCalls; ++i) {
    auto& sock = hung.emplace_back(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(sock, asio::buffer("GET /api/status HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  }
  {
    std::unique_lock lock(agent.mu);
    ASSERT_TRUE(agent.cv.wait_for(lock, 5s, [&] { return agent.insideSnapshot > 0; }));
  }
#ifdef __linux__
  // A thread per waiting request shows within a second.
  EXPECT_FALSE(WaitFor(1s, [&] { return ThreadCount() - threadsBefore > 16; }))
      << ThreadCount() - threadsBefore << " more threads with the hung calls";
#endif

  // /healthz and the log answer while the status calls hang, and an action
  // runs (its answer, a snapshot, then waits like the others).
  for (const char* target : {"/healthz", "/api/logs"}) {
    Client c(port);
    const auto t0 = Clock::now();
    EXPECT_EQ(c.Do(http::verb::get, target, host).result_int(), 200) << target;
    EXPECT_LT(Clock::now() - t0, 2s) << target;
  }
  auto action = std::async(std::launch::async, [port, host] {
    try {
      Client c(port);
      return static_cast<int>(c.Do(http::verb::post, "/api/actions/start", host).result_int());
    } catch (const std::exception&) {
      return -1;
    }
  });
  EXPECT_TRUE(WaitFor(2s, [&] { return agent.Calls() == 1; }))
      << "the action waited on the hung status calls";

  agent.ReleaseSnapshot();
  EXPECT_EQ(action.get(), 200);
  for (auto& sock : hung) {
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(sock, buf, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200);
  }
}

// A status the agent has at hand is answered without a worker (so also while
// the workers' calls hang) and after the same Host check; one it has not, or a
// large one, still goes to a worker.
TEST(PanelServerConcurrency, StatusAtHandSkipsTheWorkers) {
  FakeAgent agent;
  agent.holdSnapshot = true;  // a status made on a worker waits until released
  RunningPanel panel(agent);
  ASSERT_NE(panel.Port(), 0);
  struct Release {
    FakeAgent& a;
    ~Release() { a.ReleaseSnapshot(); }
  } release{agent};
  agent::Snapshot small;
  small.State = "running";
  small.Proxies.resize(2);
  agent::Snapshot large = small;
  large.Proxies.resize(5000);

  const struct {
    const char* name;
    std::optional<agent::Snapshot> ready;
    std::string host;
    int status;      // 0: no answer while Snapshot is held
    bool fromReady;  // the answer shows the ready snapshot
  } cases[] = {
      {"at hand", small, panel.Host(), 200, true},
      {"at hand, foreign host", small, "evil.example", 403, false},
      {"not at hand", std::nullopt, panel.Host(), 0, false},
      {"at hand but large", large, panel.Host(), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(agent.mu);
      agent.ready = c.ready;
    }
    auto answer = std::async(std::launch::async, [&] {
      Client client(panel.Port());
      return client.Do(http::verb::get, "/api/status", c.host);
    });
    if (c.status == 0) {
      // Waits on the worker's Snapshot: released, it answers from there.
      {
        std::unique_lock lock(agent.mu);
        ASSERT_TRUE(agent.cv.wait_for(lock, 5s, [&] { return agent.insideSnapshot > 0; }));
      }
      EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
      agent.ReleaseSnapshot();
      const auto res = answer.get();
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_NE(res.body().find("\"state\":\"unconfigured\""), std::string::npos) << res.body();
      std::lock_guard lock(agent.mu);
      agent.holdSnapshot = true;
      continue;
    }
    const bool quick = answer.wait_for(5s) == std::future_status::ready;
    if (!quick) agent.ReleaseSnapshot();  // lets the answer come, so the test ends
    ASSERT_TRUE(quick) << "the answer waited for Snapshot";
    const auto res = answer.get();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body().find("\"state\":\"running\"") != std::string::npos, c.fromReady) << res.body();
    EXPECT_EQ(res[http::field::x_frame_options], "DENY");
  }
}

// Reports being made (live checks take seconds) hold up neither the status,
// the log, the metrics nor the operator's actions; a shutdown ends them.
TEST(PanelServerConcurrency, DiagnosticsHoldUpNoOtherCall) {
  FakeAgent agent;
  std::mutex mu;
  std::condition_variable_any cv;
  int inside = 0;
  bool sawStop = false;
  RunningPanel panel(agent, [&](App& app) {
    app.OnDiagnostics([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait(lock, stop, [] { return false; });  // until the panel shuts down
      sawStop = stop.stop_requested();
      return std::string("report");
    });
  });
  ASSERT_NE(panel.Port(), 0);
  const int port = panel.Port();
  const std::string host = panel.Host();
  std::vector<std::future<int>> reports;
  for (int i = 0; i < 3; ++i) {
    reports.push_back(std::async(std::launch::async, [port, host] {
      try {
        Client c(port);
        return static_cast<int>(c.Do(http::verb::post, "/api/diagnostics", host, "{}").result_int());
      } catch (const std::exception&) {
        return -1;
      }
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside == 1; }));
  }
  const struct {
    http::verb method;
    const char* target;
  } others[] = {{http::verb::get, "/api/status"},
                {http::verb::get, "/api/logs"},
                {http::verb::get, "/metrics"},
                {http::verb::post, "/api/actions/start"},
                {http::verb::post, "/api/actions/stop"}};
  for (const auto& o : others) {
    Client c(port);
    const auto t0 = Clock::now();
    EXPECT_EQ(c.Do(o.method, o.target, host).result_int(), 200) << o.target;
    EXPECT_LT(Clock::now() - t0, 2s) << o.target;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(inside, 1) << "reports are made one at a time";
  }
  auto [took, st] = panel.Stop();
  EXPECT_TRUE(st.has_value());
  EXPECT_LE(took, 5500ms);
  std::lock_guard lock(mu);
  EXPECT_TRUE(sawStop);
}

}  // namespace
}  // namespace zarn::panel
