// The socket side of the panel: Boost.Beast over Asio. One coroutine per
// connection on its own strand; a few threads run the I/O, and requests that
// may call the agent (which blocks, sometimes for seconds) run on small fixed
// pools: one for the operator's actions, one for status and one for the log,
// so that a slow action or a hung frpc holds up neither the I/O threads nor
// the other kinds of call, and a pile of waiting requests makes no threads.

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "panel/app.hpp"
#include "platform/fs.hpp"

namespace zarn::panel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownLimit = 5s;
constexpr std::uint32_t kHeaderBytesLimit = 1 << 20;
// Of a request body only this much is kept: the setup route reads 64 KiB, and
// one byte more tells the router that the body went on. The rest is received
// and dropped, so that any body gets its answer while memory stays bounded.
constexpr std::size_t kBodyKeepBytes = 65536 + 1;
constexpr std::size_t kReadChunk = 4096;
constexpr int kIoThreads = 2;
constexpr auto kAcceptPauseMin = 5ms;
constexpr auto kAcceptPauseMax = 1000ms;

// A fixed number of threads, started as work arrives, running jobs in order.
class Pool {
 public:
  explicit Pool(int size) : size_(size) {}
  ~Pool() { Close(); }

  // Throws when not even the first thread can be started.
  void Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && static_cast<int>(threads_.size()) < size_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        if (threads_.empty()) {
          jobs_.pop_back();
          throw;
        }
      }
    }
    cv_.notify_one();
  }

  // Runs what is queued, then ends the threads.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool closing_ = false;
};

// A request body that keeps its first kBodyKeepBytes bytes and counts the rest.
struct CappedBody {
  struct value_type {
    std::string kept;
    std::uint64_t received = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const std::size_t room = kBodyKeepBytes - std::min(body_.kept.size(), kBodyKeepBytes);
        body_.kept.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
        n += b.size();
      }
      body_.received += n;
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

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

// A system error in the wording of the program's other errors ("bind:
// address already in use"); errors of other kinds as Asio words them.
std::string errorText(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? platform::SystemErrorText(ec.value())
                                                           : ec.message();
}

std::string hostPort(const std::string& host, std::int64_t port) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Accept failures that pass by themselves (out of descriptors or memory, a
// connection that went away while queued): worth another try after a pause.
// Anything else means the listener is unusable.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  static constexpr errc::errc_t kTemporary[] = {
      errc::too_many_files_open, errc::too_many_files_open_in_system, errc::no_buffer_space,
      errc::not_enough_memory, errc::connection_aborted, errc::connection_reset, errc::interrupted,
      errc::resource_unavailable_try_again, errc::operation_would_block, errc::timed_out,
      // Network errors of the connection being accepted, reported by accept.
      errc::protocol_error, errc::network_down, errc::network_unreachable, errc::host_unreachable,
      errc::no_protocol_option,
      errc::operation_not_permitted,  // a firewall rule refused the connection
  };
  return std::ranges::any_of(kTemporary, [&](errc::errc_t e) { return ec == errc::make_error_condition(e); });
}

}  // namespace

struct App::Server {
  explicit Server(App& app) : app(app) {}
  // Agent calls still running finish first: their completions land in a live
  // ioc, and no thread is left touching the App.
  ~Server() { joinWorkers(); }

  App& app;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::string listenAddr;  // as bound, for messages

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::uint64_t nextId = 0;
  std::atomic<bool> stopping{false};

  // A failure that ended serving, for Run.
  std::mutex failMu;
  std::condition_variable_any failCv;
  std::optional<Error> failure;

  // Threads for requests that may call the agent: actions (which wait for frpc
  // to stop or reload, and queue on the agent's lock anyway), status (which
  // share one frpc admin call) and the log.
  Pool actionPool{2};
  Pool statusPool{2};
  Pool logPool{1};

  Pool& poolFor(const Request& req) {
    if (req.method == "POST") return actionPool;
    if (req.target.starts_with("/api/logs")) return logPool;
    return statusPool;
  }

  // Once the I/O has stopped, a queued request no longer calls the agent.
  std::atomic<bool> closingWorkers{false};
  void joinWorkers() {
    closingWorkers = true;
    actionPool.Close();
    statusPool.Close();
    logPool.Close();
  }

  // Answers req on a worker thread; the coroutine resumes on its own strand.
  asio::awaitable<Response> handleOffIo(Request req) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Response)>(
        [this](auto handler, Request req) {
          Pool& pool = poolFor(req);
          using Handler = decltype(handler);
          struct Op {
            Handler handler;
            Request req;
          };
          auto op = std::make_shared<Op>(Op{std::move(handler), std::move(req)});
          auto complete = [](std::shared_ptr<Op> op, std::exception_ptr error, Response res) {
            const auto ex = asio::get_associated_executor(op->handler);
            asio::post(ex, [op = std::move(op), error, res = std::move(res)]() mutable {
              std::move(op->handler)(error, std::move(res));
            });
          };
          try {
            pool.Post([this, op, complete]() mutable {
              Response res;
              std::exception_ptr error;
              try {
                if (closingWorkers) throw std::runtime_error("panel closing");
                res = app.Handle(op->req);
              } catch (...) {
                error = std::current_exception();
              }
              complete(std::move(op), error, std::move(res));
            });
          } catch (...) {
            // No thread to be had: the request fails, the connection closes.
            complete(std::move(op), std::current_exception(), {});
          }
        },
        asio::use_awaitable, std::move(req));
  }

  // Opens the acceptor on ep and binds it; on failure closes it again and
  // names the step that failed.
  boost::system::error_code bindTo(const tcp::endpoint& ep, bool dualStack, std::string& step) {
    boost::system::error_code ec;
    auto failed = [&](std::string_view what) {
      step = what;
      boost::system::error_code ignored;
      acceptor->close(ignored);
      return ec;
    };
    if (acceptor->open(ep.protocol(), ec)) return failed("socket");
    if (dualStack && acceptor->set_option(asio::ip::v6_only(false), ec)) return failed("setsockopt");
#ifndef _WIN32
    // Lets a restart bind while old connections linger. Not on Windows, where
    // it would let a second process bind the same port.
    if (acceptor->set_option(tcp::acceptor::reuse_address(true), ec)) return failed("setsockopt");
#endif
    if (acceptor->bind(ep, ec)) return failed("bind");
    return ec;
  }

  Status listen(const std::string& addr, std::int64_t port) {
    const std::string where = hostPort(addr, port);
    auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
      return Fail("listen tcp " + where + ": " + std::string(op) + ": " + errorText(ec));
    };
    if (port < 0 || port > 65535) return Fail("listen tcp " + where + ": invalid port");
    const auto p = static_cast<unsigned short>(port);
    acceptor.emplace(asio::make_strand(ioc));
    boost::system::error_code ec;
    std::string step;
    if (addr.empty()) {
      // Every address: one socket for IPv6 and IPv4 alike, or IPv4 alone on a
      // system without IPv6.
      ec = bindTo(tcp::endpoint(tcp::v6(), p), true, step);
      if (ec && (step != "bind" || ec == asio::error::address_family_not_supported ||
                 ec == boost::system::errc::address_not_available)) {
        ec = bindTo(tcp::endpoint(tcp::v4(), p), false, step);
      }
    } else {
      std::string host = addr;
      if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
      tcp::endpoint ep;
      const auto ip = asio::ip::make_address(host, ec);
      if (!ec) {
        ep = tcp::endpoint(ip, p);
      } else {
        tcp::resolver resolver(ioc);
        const auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec || results.empty()) return fail("lookup " + host, ec);
        // The first IPv4 address when the name has one.
        ep = results.begin()->endpoint();
        for (const auto& r : results) {
          if (r.endpoint().address().is_v4()) {
            ep = r.endpoint();
            break;
          }
        }
      }
      ec = bindTo(ep, false, step);
    }
    if (ec) return fail(step, ec);
    if (acceptor->listen(asio::socket_base::max_listen_connections, ec)) return fail("listen", ec);
    const tcp::endpoint bound = acceptor->local_endpoint(ec);
    app.boundPort_ = bound.port();
    listenAddr = hostPort(bound.address().to_string(), bound.port());
    return {};
  }

  void reportFailure(Error e) {
    {
      std::lock_guard lock(failMu);
      if (!failure) failure = std::move(e);
    }
    failCv.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    auto pause = 0ms;
    for (;;) {
      auto [ec, sock] =
          co_await acceptor->async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
      if (stopping) co_return;
      if (ec) {
        if (!temporaryAcceptError(ec)) {
          reportFailure(Error("accept tcp " + listenAddr + ": " + errorText(ec)));
          co_return;
        }
        pause = std::clamp(pause * 2, std::chrono::milliseconds(kAcceptPauseMin), kAcceptPauseMax);
        log::Warn("面板接受连接失败，稍后重试",
                  {{"err", errorText(ec)}, {"retry_ms", std::to_string(pause.count())}});
        asio::steady_timer t(acceptor->get_executor(), pause);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      pause = 0ms;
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

  asio::awaitable<void> serve(std::shared_ptr<Session> s, std::uint64_t id) {
    beast::flat_buffer buf;
    const auto headerLimit = app.headerReadLimit_;
    try {
      for (bool first = true; !stopping; first = false) {
        if (!first && buf.size() == 0) {
          // A kept-alive connection may wait for its next request as long as
          // it likes; the header limit starts with the request's first byte.
          auto [ec, n] = co_await s->stream.async_read_some(buf.prepare(kReadChunk),
                                                            asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          buf.commit(n);
        }
        http::request_parser<CappedBody> parser;
        parser.header_limit(kHeaderBytesLimit);
        parser.body_limit(boost::none);
        // The first request's limit covers the wait for it as well.
        s->stream.expires_after(headerLimit);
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
          if (ec2) break;
        }

        http::request<CappedBody> msg = parser.release();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& f : msg)
          req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        // A body longer than what was kept ends the connection after the
        // answer, as the client evidently sends more than the panel reads.
        const bool cut = msg.body().received > kBodyKeepBytes;
        req.body = std::move(msg.body().kept);
        const bool keepAlive = msg.keep_alive();
        const bool head = req.method == "HEAD";

        Response res;
        // Only paths that cannot reach an API route (percent escapes could spell
        // one) are answered on the I/O thread.
        if (req.target.starts_with("/") && !req.target.starts_with("/api/") &&
            req.target.find('%') == std::string::npos) {
          res = app.Handle(req);
        } else {
          res = co_await handleOffIo(std::move(req));
        }
        const bool again = keepAlive && !res.closeConnection && !cut && !stopping;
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

  // Until stop is requested or the listener fails.
  std::optional<Error> failed;
  {
    std::unique_lock lock(srv.failMu);
    srv.failCv.wait(lock, stop, [&srv] { return srv.failure.has_value(); });
    failed = srv.failure;
  }

  srv.shutdown();
  srv.closingWorkers = true;
  work.reset();
  srv.ioc.stop();
  threads.clear();
  if (failed) return Fail(std::move(*failed));
  return {};
}

}  // namespace zarn::panel
