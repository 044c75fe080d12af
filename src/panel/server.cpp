// The socket side of the panel: Boost.Beast over Asio. One coroutine per
// connection on its own strand; a few threads run the I/O, and requests that
// call the agent (which blocks, sometimes for seconds) run on a separate pool
// so that they never hold up the I/O threads.

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "panel/app.hpp"

namespace zarn::panel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderReadLimit = 10s;
constexpr auto kShutdownLimit = 5s;
constexpr std::uint32_t kHeaderBytesLimit = 1 << 20;
// The setup route reads at most 64 KiB of its body; larger bodies are still
// received up to this size so that a request is answered, not cut off.
constexpr std::uint64_t kBodyBytesLimit = 1 << 20;
constexpr int kIoThreads = 2;
constexpr int kAgentThreads = 8;

struct Session {
  explicit Session(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool busy = false;  // between a complete request header and the end of its answer; strand only

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }
};

Response plainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"},
               {"X-Frame-Options", "DENY"},
               {"Content-Security-Policy", "frame-ancestors 'none'"}};
  r.body = text;
  r.closeConnection = true;
  return r;
}

std::string hostPort(const std::string& host, std::int64_t port) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

struct App::Server {
  explicit Server(App& app) : app(app) {}

  App& app;
  asio::io_context ioc;
  // Declared after ioc so that it is destroyed first: its destructor waits for
  // agent calls still running, whose completions then land in a live ioc.
  asio::thread_pool agentPool{kAgentThreads};
  std::optional<tcp::acceptor> acceptor;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::uint64_t nextId = 0;
  std::atomic<bool> stopping{false};

  Status listen(const std::string& addr, std::int64_t port) {
    const std::string where = hostPort(addr, port);
    auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
      return Fail("listen tcp " + where + ": " + std::string(op) + ": " + ec.message());
    };
    if (port < 0 || port > 65535) return Fail("listen tcp " + where + ": invalid port");
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (addr.empty()) {
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    } else {
      std::string host = addr;
      if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
      const auto ip = asio::ip::make_address(host, ec);
      if (!ec) {
        ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
      } else {
        tcp::resolver resolver(ioc);
        const auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec || results.empty()) return fail("lookup " + host, ec);
        ep = results.begin()->endpoint();
      }
    }
    acceptor.emplace(asio::make_strand(ioc));
    if (acceptor->open(ep.protocol(), ec)) return fail("socket", ec);
    if (acceptor->set_option(tcp::acceptor::reuse_address(true), ec)) return fail("setsockopt", ec);
    if (acceptor->bind(ep, ec)) return fail("bind", ec);
    if (acceptor->listen(asio::socket_base::max_listen_connections, ec)) return fail("listen", ec);
    app.boundPort_ = acceptor->local_endpoint(ec).port();
    return {};
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] =
          co_await acceptor->async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
      if (stopping || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: try again shortly.
        asio::steady_timer t(acceptor->get_executor(), 50ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto s = std::make_shared<Session>(std::move(sock));
      std::uint64_t id;
      {
        std::lock_guard lock(mu);
        id = nextId++;
        sessions.emplace(id, s);
      }
      asio::co_spawn(s->stream.get_executor(), serve(s, id), asio::detached);
    }
  }

  asio::awaitable<void> write(Session& s, const Response& res, unsigned version, bool head, bool keepAlive) {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    for (const auto& [k, v] : res.headers) out.insert(k, v);
    if (!head) {
      out.body() = res.body;
      out.prepare_payload();
    }
    out.keep_alive(keepAlive);
    co_await http::async_write(s.stream, out, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<Response> handleRequest(Request req) { co_return app.Handle(req); }

  asio::awaitable<void> serve(std::shared_ptr<Session> s, std::uint64_t id) {
    beast::flat_buffer buf;
    try {
      while (!stopping) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderBytesLimit);
        parser.body_limit(kBodyBytesLimit);
        // The time limit covers the wait for a request and its header lines.
        s->stream.expires_after(kHeaderReadLimit);
        auto [ec, n] =
            co_await http::async_read_header(s->stream, buf, parser, asio::as_tuple(asio::use_awaitable));
        s->stream.expires_never();
        if (ec) {
          if (ec == http::error::header_limit) {
            co_await write(*s, plainError(431, "431 Request Header Fields Too Large\n"), 11, false, false);
          } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message) {
            co_await write(*s, plainError(400, "400 Bad Request\n"), 11, false, false);
          }
          break;
        }
        s->busy = true;
        const unsigned version = parser.get().version();
        if (!parser.is_done()) {
          if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, version};
            co_await http::async_write(s->stream, cont, asio::as_tuple(asio::use_awaitable));
          }
          auto [ec2, n2] =
              co_await http::async_read(s->stream, buf, parser, asio::as_tuple(asio::use_awaitable));
          if (ec2 == http::error::body_limit) {
            co_await write(*s, plainError(413, "413 Request Entity Too Large\n"), version, false, false);
            break;
          }
          if (ec2) break;
        }

        http::request<http::string_body> msg = parser.release();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& f : msg)
          req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(msg.body());
        const bool keepAlive = msg.keep_alive();
        const bool head = req.method == "HEAD";

        Response res;
        // Only paths that cannot reach an API route (percent escapes could spell
        // one) are answered on the I/O thread.
        if (req.target.starts_with("/") && !req.target.starts_with("/api/") &&
            req.target.find('%') == std::string::npos) {
          res = app.Handle(req);
        } else {
          // May call the agent: run it off the I/O threads.
          res = co_await asio::co_spawn(agentPool, handleRequest(std::move(req)), asio::use_awaitable);
        }
        const bool again = keepAlive && !res.closeConnection && !stopping;
        co_await write(*s, res, version, head, again);
        s->busy = false;
        if (!again) break;
      }
    } catch (const std::exception& e) {
      log::Warn("面板请求处理失败", {{"err", e.what()}});
    }
    s->close();
    std::lock_guard lock(mu);
    sessions.erase(id);
    cv.notify_all();
  }

  // Stops accepting, closes idle connections and waits for answers in
  // progress; after the limit the remaining connections are closed as well.
  void shutdown() {
    stopping = true;
    asio::post(acceptor->get_executor(), [this] {
      beast::error_code ec;
      acceptor->close(ec);
    });
    auto closeAll = [this](bool idleOnly) {
      std::vector<std::shared_ptr<Session>> list;
      {
        std::lock_guard lock(mu);
        for (auto& [id, s] : sessions) list.push_back(s);
      }
      for (auto& s : list) {
        asio::post(s->stream.get_executor(), [s, idleOnly] {
          if (!idleOnly || !s->busy) s->close();
        });
      }
    };
    closeAll(true);
    const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit - 500ms;
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [this] { return sessions.empty(); })) {
      lock.unlock();
      closeAll(false);
      lock.lock();
      cv.wait_for(lock, 300ms, [this] { return sessions.empty(); });
    }
  }
};

App::App(const config::Config& cfg, agent::Control& ag)
    : App(cfg, ag, std::vector<PageFile>(EmbeddedPage().begin(), EmbeddedPage().end())) {}

App::App(const config::Config& cfg, agent::Control& ag, std::vector<PageFile> files)
    : cfg_(cfg), ag_(ag), files_(std::move(files)) {
  computeETags();
}

App::~App() = default;

Status App::Run(std::stop_token stop) {
  const std::string addr = hostPort(cfg_.PanelAddr, cfg_.PanelPort);
  log::Info("客户端面板已启动", {{"addr", addr}, {"url", "http://" + addr}});
  server_ = std::make_unique<Server>(*this);
  Server& srv = *server_;
  if (auto st = srv.listen(cfg_.PanelAddr, cfg_.PanelPort); !st) return st;

  asio::co_spawn(srv.acceptor->get_executor(), srv.acceptLoop(), asio::detached);
  std::vector<std::jthread> threads;
  auto work = asio::make_work_guard(srv.ioc);
  for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([&srv] { srv.ioc.run(); });
  if (onListening_) onListening_();

  {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any cv;
    cv.wait(lock, stop, [] { return false; });
  }

  srv.shutdown();
  work.reset();
  srv.ioc.stop();
  threads.clear();
  return {};
}

}  // namespace zarn::panel
