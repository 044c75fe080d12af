// Where the panel makes each answer: every route of the table on the thread
// the table names, over real sockets on loopback.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "panel/app.hpp"
#include "panel_fake_agent.hpp"
#include "panel_running.hpp"
#include "runtime/threads.hpp"

namespace zarn::panel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing::FakeAgent;
using testing::RunningPanel;

// The agent calls and the place each ran at.
class PlaceRecorder : public agent::Control {
 public:
  explicit PlaceRecorder(FakeAgent& inner) : inner_(inner) {}

  Status Setup(const std::string& url, const std::string& id, const std::string& key) override {
    note("Setup");
    return inner_.Setup(url, id, key);
  }
  void StartTunnel() override {
    note("StartTunnel");
    inner_.StartTunnel();
  }
  void StopTunnel() override {
    note("StopTunnel");
    inner_.StopTunnel();
  }
  void Reconnect() override {
    note("Reconnect");
    inner_.Reconnect();
  }
  void CheckLocal() override {
    note("CheckLocal");
    inner_.CheckLocal();
  }
  agent::Snapshot Snapshot() override {
    note("Snapshot");
    return inner_.Snapshot();
  }
  std::optional<agent::Snapshot> SnapshotIfReady() override {
    note("SnapshotIfReady");
    return inner_.SnapshotIfReady();
  }
  std::optional<std::vector<std::string>> Logs() override {
    note("Logs");
    return inner_.Logs();
  }
  agent::Metrics Metrics() override {
    note("Metrics");
    return inner_.Metrics();
  }

  void note(const char* call) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(call, CurrentPlace());
  }
  std::vector<std::pair<std::string, std::optional<Place>>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  FakeAgent& inner_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::optional<Place>>> calls_;
};

std::string placeName(std::optional<Place> p) {
  if (!p) return "none of the panel's threads";
  switch (*p) {
    case Place::IoThread:
      return "I/O thread";
    case Place::Actions:
      return "actions";
    case Place::Status:
      return "status";
    case Place::Log:
      return "log";
    case Place::Diagnostics:
      return "diagnostics";
  }
  return "?";
}

http::response<http::string_body> ask(int port, const std::string& method, const std::string& target,
                                      const std::string& host, const std::string& body = "") {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host);
  if (method == "POST") req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  http::response_parser<http::string_body> parser;
  parser.skip(method == "HEAD");
  beast::flat_buffer buf;
  beast::error_code ec;
  http::read(stream, buf, parser, ec);
  return parser.release();
}

// Each route, in each method it answers and in other spellings of its
// target, calls the agent only at its table's place; a quick answer asks
// only whether a snapshot is at hand, on the I/O thread; a route of the I/O
// thread does not call the agent at all.
TEST(PanelDispatch, EveryRouteRunsWhereTheTableSays) {
  FakeAgent fake;
  fake.logs = std::vector<std::string>{"line"};
  PlaceRecorder agent(fake);
  std::mutex diagMu;
  std::vector<std::optional<Place>> diagPlaces;
  RunningPanel panel(agent, [&](App& app) {
    app.OnDiagnostics([&](std::stop_token) {
      std::lock_guard lock(diagMu);
      diagPlaces.push_back(CurrentPlace());
      return std::string("report");
    });
  });
  ASSERT_NE(panel.Port(), 0);
  const std::string host = panel.Host();
  agent::Snapshot atHand;
  atHand.State = "running";

  ASSERT_FALSE(App::Routes().empty());
  for (const App::Route& route : App::Routes()) {
    const std::string path(route.path);
    // The target as sent, in the plain form, with an escape and in the
    // absolute form: each names the same route.
    std::vector<std::string> targets = {path, "http://" + host + path};
    if (const auto slash = path.rfind('/'); slash + 1 < path.size()) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(path[slash + 1]));
      targets.push_back(path.substr(0, slash + 1) + escaped + path.substr(slash + 2));
    }
    const std::vector<std::string> methods =
        route.method == "GET" ? std::vector<std::string>{"GET", "HEAD"} : std::vector<std::string>{"POST"};
    for (const bool ready : {false, true}) {
      if (ready && !route.quick) continue;
      {
        std::lock_guard lock(fake.mu);
        fake.ready = ready ? std::optional(atHand) : std::nullopt;
      }
      for (const std::string& method : methods) {
        for (const std::string& target : targets) {
          SCOPED_TRACE(method + " " + target + (ready ? " (snapshot at hand)" : ""));
          const std::string body =
              route.path == "/api/setup"
                  ? R"({"server_url":"https://m.example","client_id":"c","client_key":"k"})"
                  : "{}";
          const auto res = ask(panel.Port(), method, target, host, method == "POST" ? body : "");
          EXPECT_EQ(res.result_int(), 200);

          auto calls = agent.Take();
          {
            std::lock_guard lock(diagMu);
            for (const auto& p : diagPlaces) calls.emplace_back("diagnostics report", p);
            diagPlaces.clear();
          }
          if (route.place == Place::IoThread) {
            EXPECT_TRUE(calls.empty()) << calls.front().first << " called from a route of the I/O thread";
            continue;
          }
          std::size_t atPlace = 0;
          for (const auto& [call, place] : calls) {
            if (call == "SnapshotIfReady" && route.quick) {
              EXPECT_EQ(placeName(place), placeName(Place::IoThread)) << call;
              continue;
            }
            EXPECT_EQ(placeName(place), placeName(route.place)) << call;
            ++atPlace;
          }
          // A quick answer made from the snapshot at hand calls nothing else;
          // any other makes at least one call at its place.
          EXPECT_EQ(atPlace == 0, ready) << calls.size() << " calls";
        }
      }
    }
  }
}

// A route whose pool cannot start a thread fails that request alone (500,
// its connection closed); the next one gets a thread.
TEST(PanelDispatch, PoolWithoutAThreadFailsOnlyThatRequest) {
  FakeAgent agent;
  agent.logs = std::vector<std::string>{"line"};
  RunningPanel panel(agent);
  ASSERT_NE(panel.Port(), 0);
  threads::testing::FailNextStart("panel-log");
  const auto failed = ask(panel.Port(), "GET", "/api/logs", panel.Host());
  EXPECT_EQ(failed.result_int(), 500);
  EXPECT_FALSE(failed.keep_alive());
  EXPECT_EQ(ask(panel.Port(), "GET", "/healthz", panel.Host()).result_int(), 200);
  const auto later = ask(panel.Port(), "GET", "/api/logs", panel.Host());
  EXPECT_EQ(later.result_int(), 200);
  EXPECT_EQ(later.body(), "{\"lines\":[\"line\"]}\n");
}

}  // namespace
}  // namespace zarn::panel
