// The panel over real sockets on loopback: concurrency, limits and shutdown.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "panel/app.hpp"
#include "panel_fake_agent.hpp"

namespace zarn::panel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::FakeAgent;
using Clock = std::chrono::steady_clock;

// Runs an App on an ephemeral loopback port for the length of a test.
class RunningPanel {
 public:
  explicit RunningPanel(FakeAgent& agent) : app_(cfg(), agent) {
    thread_ = std::jthread([this](std::stop_token st) { result_.set_value(app_.Run(st)); });
    const auto deadline = Clock::now() + 5s;
    while (app_.BoundPort() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  ~RunningPanel() { thread_.request_stop(); }

  int Port() const { return app_.BoundPort(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  // Ends the run and returns how long Run took to come back, and its result.
  std::pair<std::chrono::milliseconds, Status> Stop() {
    auto fut = result_.get_future();
    const auto t0 = Clock::now();
    thread_.request_stop();
    const auto got = fut.wait_for(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    if (got != std::future_status::ready) return {took, Fail("Run did not return")};
    return {took, fut.get()};
  }

 private:
  static const config::Config& cfg() {
    static config::Config c = [] {
      config::Config x;
      x.PanelPort = 0;
      return x;
    }();
    return c;
  }
  App app_;
  std::promise<Status> result_;
  std::jthread thread_;
};

struct Client {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buf;

  explicit Client(int port) { stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }

  http::response<http::string_body> Do(http::verb method, const std::string& target, const std::string& host,
                                       const std::string& body = "") {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host);
    if (method == http::verb::post) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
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
  EXPECT_NE(st.error().Message().find("in use"), std::string::npos) << st.error().Message();
}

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
TEST(PanelServerConcurrency, HeaderReadLimit) {
  FakeAgent agent;
  RunningPanel panel(agent);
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
  EXPECT_GE(waited, 9s);
  EXPECT_LE(waited, 12s);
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
  RunningPanel panel(agent);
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
  auto [took, st] = panel.Stop();
  EXPECT_TRUE(st.has_value());
  EXPECT_LE(took, 5500ms);
  EXPECT_GE(took, 3s);  // it did wait for the request in progress
  agent.ReleaseStop();
  EXPECT_EQ(pending.get(), -1);
}

}  // namespace
}  // namespace zarn::panel
