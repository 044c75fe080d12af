#include "panel/wire.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "panel_fake_agent.hpp"

namespace zarn::panel {
namespace {

namespace http = boost::beast::http;

// What Boost.Beast's serializer writes for the same answer.
std::string beastBytes(const Response& res, unsigned version, bool head, bool keepAlive) {
  http::response<http::string_body> msg{static_cast<http::status>(res.status), version};
  for (const auto& [k, v] : res.headers) msg.insert(k, v);
  if (!head) {
    msg.body() = res.body;
    msg.prepare_payload();
  }
  msg.keep_alive(keepAlive);
  std::ostringstream os;
  os << msg;
  return os.str();
}

// The router's own answers (pages, validators, ranges, redirects, errors,
// HEAD), each written in both HTTP versions, kept alive or not.
TEST(PanelWire, AnswersAreWrittenAsBeastWritesThem) {
  testing::FakeAgent agent;
  config::Config cfg;
  cfg.PanelPort = 7400;
  App app(cfg, agent, {{"index.html", "<!doctype html>"}, {"app.js", "let x = 1;\n"}});
  const std::string host = "127.0.0.1:7400";
  const struct {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
  } requests[] = {
      {"GET", "/healthz", {}},
      {"HEAD", "/healthz", {}},
      {"GET", "/api/status", {}},
      {"GET", "/app.js", {{"Range", "bytes=0-2"}}},
      {"GET", "/app.js", {{"If-None-Match", "*"}}},
      {"HEAD", "/app.js", {{"If-None-Match", "*"}}},
      {"GET", "/app.js", {{"Range", "bytes=99-"}}},
      {"GET", "/a/../app.js?x=1", {}},
      {"GET", "/index.html", {}},
      {"POST", "/healthz", {}},
      {"GET", "/healthz", {{"Host", "evil.example"}}},
  };
  for (const auto& r : requests) {
    Request req{r.method, r.target, r.headers, ""};
    if (!req.HasHeader("Host")) req.headers.emplace_back("Host", host);
    const Response res = app.Handle(req);
    const bool head = req.method == "HEAD";
    for (unsigned version : {10u, 11u}) {
      for (bool keepAlive : {true, false}) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target + " HTTP/" + std::to_string(version) +
                     (keepAlive ? " kept alive" : " closing"));
        std::string out = "left alone";
        AppendAnswer(out, res, version, head, keepAlive);
        EXPECT_EQ(out, "left alone" + beastBytes(res, version, head, keepAlive));
      }
    }
  }
}

}  // namespace
}  // namespace zarn::panel
