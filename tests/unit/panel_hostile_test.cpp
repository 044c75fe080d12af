// The panel against hostile clients: over-long headers, stalled and piled-up
// connections, and failures inside a request. Real sockets on loopback.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "panel/app.hpp"
#include "panel_fake_agent.hpp"
#include "panel_running.hpp"
#ifdef __linux__
#include "low_memory_child_posix.hpp"
#endif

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

// What came back on one connection after sending text: the first answer (status
// 0 when none came within the limit), and whether the server then ended the
// connection (waited for when the answer closes it or untilClosed is set).
struct Outcome {
  int status = 0;
  std::string body;
  bool closed = false;
  Clock::duration took{};
};

// Sends text (ignoring a send cut short by the server) and reads one answer;
// everything within 5 s.
Outcome Exchange(const tcp::endpoint& ep, const std::string& text, bool untilClosed = false) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(ep);
  Outcome out;
  const auto t0 = Clock::now();
  asio::async_write(sock, asio::buffer(text), [](const boost::system::error_code&, std::size_t) {});
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  char byte;
  http::async_read(sock, buf, res, [&](const boost::system::error_code& ec, std::size_t) {
    out.took = Clock::now() - t0;
    if (ec) {
      out.closed = true;
      return;
    }
    out.status = res.result_int();
    out.body = res.body();
    if (buf.size() != 0 || (res.keep_alive() && !untilClosed)) return;
    sock.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec2, std::size_t) {
      out.closed = static_cast<bool>(ec2);
      out.took = Clock::now() - t0;
    });
  });
  ioc.run_for(5s);
  return out;
}

std::string Get(const std::string& host, const std::string& extraHeaders = "",
                const std::string& path = "/healthz") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "\r\n";
}

// A chunked setup request whose trailer holds the given fields.
std::string ChunkedWithTrailer(const std::string& host, const std::string& trailer) {
  const std::string body = R"({"server_url":"https://m.example","client_id":"c","client_key":"k"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "POST /api/setup HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body +
         "\r\n0\r\n" + trailer + "\r\n";
}

std::string ManyFields(std::size_t total, const char* name) {
  std::string out;
  for (int i = 0; out.size() < total; ++i)
    out += std::string(name) + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
  return out;
}

// Header fields too large to hold are refused with 431 and the connection
// closes; the process goes on serving. The same input through the raw-bytes
// entry gets the same answer.
TEST(PanelHostile, OversizedHeaderFields) {
  FakeAgent agent;
  RunningPanel panel(agent);
  ASSERT_NE(panel.Port(), 0);
  const std::string host = panel.Host();
  config::Config rawConfig;
  rawConfig.PanelPort = panel.Port();
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"largest value that is kept", Get(host, "X-Big: " + std::string(65533, 'a') + "\r\n"), 200},
      {"value one byte longer", Get(host, "X-Big: " + std::string(65534, 'a') + "\r\n"), 431},
      {"cookie of 70 KiB", Get(host, "Cookie: a=" + std::string(70 << 10, 'c') + "\r\n"), 431},
      {"name of 64 KiB", Get(host, std::string(64 << 10, 'n') + ": 1\r\n"), 431},
      {"header beyond 1 MiB in small fields", Get(host, ManyFields(1100 << 10, "X-F")), 431},
      {"chunked trailer field of 64 KiB",
       ChunkedWithTrailer(host, "X-T: " + std::string(64 << 10, 't') + "\r\n"), 431},
      {"chunked trailer of 2 MiB in small fields", ChunkedWithTrailer(host, ManyFields(2 << 20, "X-T")), 431},
      {"small chunked trailer", ChunkedWithTrailer(host, "X-T: 1\r\n"), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Exchange(panel.Endpoint(), c.request);
    EXPECT_EQ(got.status, c.status);
    if (c.status == 431) {
      EXPECT_TRUE(got.closed) << "the connection stayed open";
    }

    const std::string raw = App(rawConfig, agent).HandleRaw(c.request);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << raw.substr(0, 40);

    EXPECT_EQ(Exchange(panel.Endpoint(), Get(host)).status, 200) << "the panel no longer answers";
  }
}

// The raw-bytes entry answers pipelined requests one after another and stops
// where a connection would close.
TEST(PanelHostile, RawEntryAnswersLikeAConnection) {
  FakeAgent agent;
  config::Config cfg;
  cfg.PanelPort = 7400;
  App app(cfg, agent);
  const std::string host = "127.0.0.1:7400";
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> statusLines;
  } cases[] = {
      {"two requests kept alive",
       Get(host) + Get(host, "", "/nowhere"),
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {"closed after the first", Get(host, "Connection: close\r\n") + Get(host), {"HTTP/1.1 200 OK"}},
      {"malformed, then nothing more", "BROKEN\r\n\r\n" + Get(host), {"HTTP/1.1 400 Bad Request"}},
      {"header never finished", "GET /healthz HTTP/1.1\r\nHost: " + host, {}},
      {"body shorter than its length",
       "POST /api/actions/stop HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 4\r\n\r\nabc",
       {}},
      {"foreign host", Get("evil.example"), {"HTTP/1.1 403 Forbidden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = app.HandleRaw(c.input);
    std::vector<std::string> lines;
    for (std::size_t at = 0; (at = out.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
      lines.push_back(out.substr(at, out.find("\r\n", at) - at));
    }
    EXPECT_EQ(lines, c.statusLines) << out;
  }
}

// A connection that waits for its client closes after the idle limit: between
// requests, in a stalled body, and while a client does not send at all. A body
// that keeps coming, however slowly, is served.
TEST(PanelHostile, IdleConnectionsClose) {
  FakeAgent agent;
  constexpr auto kIdle = 400ms;
  RunningPanel panel(agent, [&](App& app) { app.IdleLimit(kIdle); });
  ASSERT_NE(panel.Port(), 0);
  const std::string host = panel.Host();
  const std::string setupHead = "POST /api/setup HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";

  {
    SCOPED_TRACE("kept alive after an answer");
    const Outcome got = Exchange(panel.Endpoint(), Get(host), true);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.closed);
    EXPECT_GE(got.took, kIdle - 50ms);
    EXPECT_LT(got.took, kIdle + 2s);
  }
  {
    SCOPED_TRACE("body stalled after 10 of 100 bytes");
    const Outcome got = Exchange(panel.Endpoint(), setupHead + std::string(10, ' '));
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(got.closed);
    EXPECT_GE(got.took, kIdle - 50ms);
    EXPECT_LT(got.took, kIdle + 2s);
  }
  {
    SCOPED_TRACE("body coming slowly");
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(panel.Endpoint());
    asio::write(sock, asio::buffer(setupHead));
    const std::string body = R"({"server_url":"https://m.example","client_id":"c","client_key":"k"})";
    const std::string padded = body + std::string(100 - body.size(), ' ');
    for (std::size_t at = 0; at < padded.size(); at += 25) {
      std::this_thread::sleep_for(kIdle / 2);
      asio::write(sock, asio::buffer(padded.substr(at, 25)));
    }
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(sock, buf, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200);
  }
}

// A request whose agent call throws gets 500 and closes its connection; the
// exception is logged as an error with its text, and the panel goes on.
class ThrowingAgent : public FakeAgent {
 public:
  std::function<void()> fail;
  agent::Snapshot Snapshot() override {
    fail();
    return FakeAgent::Snapshot();
  }
};

TEST(PanelHostile, ExceptionInARequestIsContained) {
  ThrowingAgent agent;
  RunningPanel panel(agent);
  ASSERT_NE(panel.Port(), 0);
  const struct {
    const char* name;
    std::function<void()> fail;
    std::string logged;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("snapshot blew up"); }, "snapshot blew up"},
      {"anything else", [] { throw 42; }, "未知异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.fail = c.fail;
    ::testing::internal::CaptureStdout();
    const Outcome got = Exchange(panel.Endpoint(), Get(panel.Host(), "", "/api/status"));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.status, 500);
    EXPECT_TRUE(got.closed);
    EXPECT_NE(log.find("level=ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    agent.fail = [] {};
    EXPECT_EQ(Exchange(panel.Endpoint(), Get(panel.Host(), "", "/api/status")).status, 200);
  }
}

#ifdef __linux__
const config::Config& panelConfig() {
  static const config::Config c = [] {
    config::Config x;
    x.PanelPort = 0;
    return x;
  }();
  return c;
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

int HighestDescriptor() {
  int high = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') high = std::max(high, std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return high;
}

// A child process that opens n connections to the port, sends one request on
// each and keeps them all open until Release.
class Crowd {
 public:
  Crowd(int port, int n, const std::string& request) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the parent has threads.
      ::close(ready[0]);
      ::close(hold[1]);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<unsigned short>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        if (::write(fd, request.data(), request.size()) < 0) ::_exit(3);
      }
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      (void)!::read(hold[0], &c, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Crowd() { Release(); }
  bool Ready() const { return ok_; }
  void Release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

// Hundreds of connections left idle neither lock the panel out nor take all
// of the process's descriptors: with few descriptors left the panel closes the
// connections idle longest to serve a new client, and it never holds many
// more than its connection limit (256).
TEST(PanelHostile, ServesWhenIdleConnectionsPileUp) {
  FakeAgent agent;
  const struct {
    const char* name;
    int connections;
    int spareDescriptors;  // 0: the limit as it is
  } cases[] = {
      {"few descriptors left", 300, 24},
      {"plenty of descriptors", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime opens a pipe to check that memory is readable
    // before it reads a vtable; with every descriptor taken that check fails
    // and UBSan reports a bad vptr that is not there.
    if (c.spareDescriptors > 0) continue;
#endif
    RunningPanel panel(agent);  // idle limit as shipped: the crowd would wait it out
    ASSERT_NE(panel.Port(), 0);
    // Opened before the crowd arrives: the probe needs a descriptor of its own.
    asio::io_context ioc;
    tcp::socket probe(ioc);
    probe.open(tcp::v4());
    const std::size_t before = OpenDescriptors();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    Crowd crowd(panel.Port(), c.connections, Get(panel.Host()));
    ASSERT_TRUE(crowd.Ready());
    if (c.spareDescriptors > 0) {
      rlimit low = saved;
      low.rlim_cur = static_cast<rlim_t>(HighestDescriptor() + 1 + c.spareDescriptors);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    probe.connect(panel.Endpoint());
    const std::string req = Get(panel.Host());
    asio::async_write(probe, asio::buffer(req), [](const boost::system::error_code&, std::size_t) {});
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    bool answered = false;
    http::async_read(probe, buf, res,
                     [&](const boost::system::error_code& ec, std::size_t) { answered = !ec; });
    ioc.run_for(5s);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // The connections picked to make room are closed by their own I/O
    // threads, a moment after the new client's answer on another.
    std::size_t held = OpenDescriptors();
    for (const auto until = std::chrono::steady_clock::now() + 2s;
         held > before + 256 + 16 && std::chrono::steady_clock::now() < until; held = OpenDescriptors()) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(answered) << "the new client was not served";
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_LE(held, before + 256 + 16) << "descriptors held with " << c.connections << " idle connections";
    crowd.Release();
  }
}

// I/O threads that cannot be started make Run fail with the reason rather
// than end the process.
TEST(PanelHostile, ThreadsThatCannotStartAreAnError) {
  FakeAgent agent;
  const int code = zarn::testing::InLowMemoryChild([&agent] {
    App app(panelConfig(), agent);
    std::stop_source never;
    const Status st = app.Run(never.get_token());
    if (st) return 1;
    return st.error().Message().starts_with("启动面板线程失败: ") ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}
#endif

}  // namespace
}  // namespace zarn::panel
