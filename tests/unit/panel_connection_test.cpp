// One connection's exchange without a socket, and the same exchange through
// a socket of the running panel.
#include "panel/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "panel_fake_agent.hpp"
#include "panel_running.hpp"

namespace zarn::panel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = Connection::Clock;
using Phase = Connection::Phase;

// An answer that tells which request it answers.
Response echo(const Request& req) {
  Response r;
  r.body = req.method + " " + req.target + " " + std::to_string(req.body.size());
  return r;
}

// Drives the exchange with input given in pieces of the given size, each
// request answered by echo; returns what it sent, up to its end.
std::string drive(std::string_view in, std::size_t piece) {
  Connection conn(Clock::time_point{});
  std::string out;
  for (;;) {
    out += conn.Output();
    conn.OutputSent();
    switch (conn.State()) {
      case Phase::Idle:
      case Phase::Header:
      case Phase::Body: {
        if (in.empty()) {
          conn.ReceivedEnd();
          break;
        }
        const auto room = conn.ReadRoom();
        EXPECT_FALSE(room.empty());
        const std::size_t n = std::min({room.size(), in.size(), piece});
        std::copy_n(in.data(), n, room.data());
        in.remove_prefix(n);
        conn.Received(n, Clock::time_point{});
        break;
      }
      case Phase::Request:
        conn.Answer(echo(conn.TakeRequest()), true, Clock::time_point{});
        break;
      case Phase::Refusing:
      case Phase::Closing:
        return out;
    }
  }
}

std::string statusLines(const std::string& out) {
  std::string lines;
  for (std::size_t at = 0; (at = out.find("HTTP/1.", at)) != std::string::npos; ++at) {
    lines += out.substr(at, out.find("\r\n", at) - at) + "|";
  }
  return lines;
}

// Requests pipelined in one input are answered in order, however the input is
// cut into reads: within the start line, a header, a chunk line or a body.
TEST(PanelConnection, AnswersDoNotDependOnHowTheInputIsCut) {
  const std::string chunkedBody = "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  const std::string input =
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunkedBody +
      "POST /d HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nxyz"
      "HEAD /e HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
      "GET /never HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string whole = drive(input, input.size());
  EXPECT_EQ(statusLines(whole),
            "HTTP/1.1 200 OK|HTTP/1.1 200 OK|HTTP/1.1 200 OK|HTTP/1.1 100 Continue|HTTP/1.1 200 OK|"
            "HTTP/1.1 200 OK|");
  for (const char* body : {"GET /a 0", "POST /b 11", "POST /c 11", "POST /d 3"}) {
    EXPECT_NE(whole.find(body), std::string::npos) << body;
  }
  EXPECT_EQ(whole.find("/never"), std::string::npos);
  for (std::size_t piece : {1, 2, 7, 64}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(drive(input, piece), whole);
  }
}

// The header's time limit counts from the connection's start for the first
// request and from the first byte for the later ones; once the header is
// read, the exchange waits for the body with "100 Continue" to send first,
// written as Beast writes it.
TEST(PanelConnection, PhasesAndTheTimesTheServerLimits) {
  const Clock::time_point t0{1s}, t1{2s}, t2{3s}, t3{4s};
  Connection conn(t0);
  EXPECT_EQ(conn.State(), Phase::Header);
  EXPECT_EQ(conn.HeaderSince(), t0);
  auto feed = [&](std::string_view text, Clock::time_point at) {
    const auto room = conn.ReadRoom();
    ASSERT_GE(room.size(), text.size());
    std::copy(text.begin(), text.end(), room.data());
    conn.Received(text.size(), at);
  };
  feed("GET /a HTTP/1.1\r\nHo", t1);
  EXPECT_EQ(conn.State(), Phase::Header);
  EXPECT_EQ(conn.HeaderSince(), t0);
  feed("st: h\r\n\r\n", t2);
  ASSERT_EQ(conn.State(), Phase::Request);
  EXPECT_EQ(conn.TakeRequest().target, "/a");
  conn.Answer(echo({}), true, t2);
  EXPECT_EQ(conn.State(), Phase::Idle);
  conn.OutputSent();

  feed("P", t3);
  EXPECT_EQ(conn.State(), Phase::Header);
  EXPECT_EQ(conn.HeaderSince(), t3);
  for (unsigned version : {11u, 10u}) {
    SCOPED_TRACE(version);
    feed(std::string(version == 11 ? "" : "P") + "OST /b HTTP/1." + std::to_string(version % 10) +
             "\r\nHost: h\r\nExpect: 100-Continue\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n",
         t3);
    EXPECT_EQ(conn.State(), Phase::Body);
    std::ostringstream beast100;
    beast100 << http::response<http::empty_body>{http::status::continue_, version};
    EXPECT_EQ(conn.Output(), beast100.str());
    conn.OutputSent();
    feed("ok", t3);
    ASSERT_EQ(conn.State(), Phase::Request);
    EXPECT_EQ(conn.TakeRequest().body, "ok");
    conn.Answer(echo({}), true, t3);
    EXPECT_EQ(conn.State(), Phase::Idle);
    conn.OutputSent();
  }
}

// When the connection is kept for another request, and the Connection field
// that the answer then carries.
TEST(PanelConnection, KeepAliveOrClose) {
  const std::string big(kBodyKeepBytes + 1, 'b');
  const struct {
    const char* name;
    std::string request;
    bool answerCloses, mayKeepAlive;
    bool kept;
    const char* field;  // the answer's Connection field, "" for none
  } cases[] = {
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, true, true, ""},
      {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, true,
       false, "close"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: h\r\n\r\n", false, true, false, ""},
      {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", false, true,
       true, "keep-alive"},
      {"answer that closes", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, true, false, "close"},
      {"panel shutting down", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, false, false, "close"},
      {"body beyond what is kept",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       false, true, false, "close"},
      {"body just within",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65537\r\n\r\n" + big.substr(0, 65537), false, true,
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(Clock::time_point{});
    for (std::string_view in = c.request; !in.empty();) {
      const auto room = conn.ReadRoom();
      const std::size_t n = std::min(room.size(), in.size());
      std::copy_n(in.data(), n, room.data());
      in.remove_prefix(n);
      conn.Received(n, Clock::time_point{});
    }
    ASSERT_EQ(conn.State(), Phase::Request);
    conn.TakeRequest();
    Response res = echo({});
    res.closeConnection = c.answerCloses;
    conn.Answer(res, c.mayKeepAlive, Clock::time_point{});
    EXPECT_EQ(conn.State(), c.kept ? Phase::Idle : Phase::Closing);
    const std::string& out = conn.Output();
    const auto at = out.find("\r\nConnection: ");
    const std::string field =
        at == std::string::npos ? "" : out.substr(at + 14, out.find("\r\n", at + 2) - at - 14);
    EXPECT_EQ(field, c.field);
  }
}

// What the client reads on one connection until the panel closes it.
std::string overSocket(const tcp::endpoint& ep, const std::string& text) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(ep);
  std::string got;
  std::array<char, 4096> buf;
  asio::async_write(sock, asio::buffer(text), [](const boost::system::error_code&, std::size_t) {});
  std::function<void()> readMore = [&] {
    sock.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& ec, std::size_t n) {
      got.append(buf.data(), n);
      if (!ec) readMore();
    });
  };
  readMore();
  ioc.run_for(10s);
  return got;
}

// A socket of the running panel and the raw entry the fuzzer drives answer
// the same input with the same bytes: they are one exchange.
TEST(PanelConnection, SocketAndRawEntrySendTheSameBytes) {
  testing::FakeAgent agent;
  agent.logs = std::vector<std::string>{"a"};
  testing::RunningPanel panel(agent);
  ASSERT_NE(panel.Port(), 0);
  config::Config cfg;
  cfg.PanelPort = panel.Port();
  App raw(cfg, agent);
  const std::string host = "Host: " + panel.Host() + "\r\n";
  const std::string inputs[] = {
      "GET /healthz HTTP/1.1\r\n" + host + "\r\nHEAD /api/logs HTTP/1.1\r\n" + host +
          "\r\nGET /api/status HTTP/1.0\r\n" + host + "\r\n",
      "POST /api/setup HTTP/1.1\r\n" + host +
          "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}"
          "GET /a/../app.js HTTP/1.1\r\n" +
          host + "Connection: close\r\n\r\n",
      "GET /healthz HTTP/1.1\r\n" + host + "\r\nGET /x HTTP/9.9\r\n\r\n",
      "GET /healthz HTTP/1.1\r\n" + host + "X-Big: " + std::string(kFieldBytesLimit + 1, 'v') + "\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 60));
    const std::string viaRaw = raw.HandleRaw(in);
    EXPECT_FALSE(viaRaw.empty());
    EXPECT_EQ(overSocket(panel.Endpoint(), in), viaRaw);
  }
}

}  // namespace
}  // namespace zarn::panel
