// The socket side of the panel: Boost.Beast over Asio. One coroutine per
// connection; a few threads run the I/O, each with an io_context of its own
// that holds its share of the connections (so a connection's handlers never
// run on two threads and need no strand), and requests that
// may call the agent (which blocks, sometimes for seconds) run on small fixed
// pools: one for the operator's actions, one for status and one for the log,
// so that a slow action or a hung frpc holds up neither the I/O threads nor
// the other kinds of call, and a pile of waiting requests makes no threads.

#include <algorithm>
#include <array>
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
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/log.hpp"
#include "panel/app.hpp"
#include "panel/wire.hpp"
#include "platform/fs.hpp"
#include "platform/listen.hpp"

namespace zarn::panel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kHeaderBytesLimit = 1 << 20;
// The longest header name or value the parser can store; a longer one is
// refused with 431 rather than accepted.
constexpr std::size_t kFieldBytesLimit = 65533;
// Unparsed input held per connection: a header up to its limit, or a chunk
// line with its trailer fields. Beyond it the request is refused with 431.
constexpr std::size_t kInputBytesLimit = kHeaderBytesLimit + 4096;
// Of a request body only this much is kept: the setup route reads 64 KiB, and
// one byte more tells the router that the body went on. The rest is received
// and dropped, so that any body gets its answer while memory stays bounded.
constexpr std::size_t kBodyKeepBytes = 65536 + 1;
constexpr std::size_t kReadChunk = 4096;
constexpr int kIoThreads = 2;
// How long the connection stays open to take a refused client's remaining
// bytes after the refusal.
constexpr auto kDrainLimit = 500ms;
constexpr auto kAcceptPauseMin = 5ms;
constexpr auto kAcceptPauseMax = 1000ms;
// Connections beyond this many make the one that has waited longest for its
// client close, so that idle connections cannot take every descriptor of
// the process (frpc, the management server and the log need some too).
constexpr std::size_t kConnectionLimit = 256;
// Connections closed at once when accepting fails for want of descriptors.
constexpr std::size_t kEvictBatch = 8;

std::string exceptionText(std::exception_ptr e);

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
      try {
        job();
      } catch (...) {
        log::Error("面板请求处理失败", {{"err", exceptionText(std::current_exception())}});
      }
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

// The request parser with the panel's limits. A header field whose name or
// value does not fit the field store (also one in a chunked trailer) fails
// with header_limit; the plain parser would throw.
class RequestParser : public http::request_parser<CappedBody> {
 public:
  RequestParser() {
    header_limit(kHeaderBytesLimit);
    body_limit(boost::none);
  }

 private:
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() > kFieldBytesLimit || value.size() > kFieldBytesLimit) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(f, name, value);
  }
};

using Clock = std::chrono::steady_clock;

std::int64_t nowTicks() {
  return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count());
}

struct Session {
  explicit Session(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::string out;    // the answer being written; its room serves the next one
  bool busy = false;  // between a complete request header and the end of its answer; its I/O thread only
  // Since when (steady clock ticks) the connection waits for bytes from its
  // client, 0 while the panel works on or writes an answer. Read by the
  // eviction on another strand; set on the session's own.
  std::atomic<std::int64_t> waitingSince{nowTicks()};
  std::atomic<bool> evicted{false};  // picked to close for room; never picked twice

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

// The answer to a request that could not be read: 431 for a header (or
// trailer) too large, 400 for other malformed input, none when the
// connection just ended or timed out.
std::optional<Response> readFailureAnswer(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return plainError(431, "431 Request Header Fields Too Large\n");
  }
  if (ec.category() == beast::error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return plainError(400, "400 Bad Request\n");
  }
  return std::nullopt;
}

// A parsed request in the router's form; cut tells that its body went on
// beyond what was kept.
Request toRequest(http::request<CappedBody> msg, bool& cut) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  cut = msg.body().received > kBodyKeepBytes;
  req.body = std::move(msg.body().kept);
  return req;
}

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "未知异常";
  }
}

// Runs the I/O of the panel on this thread. An exception out of a handler
// is logged and the thread goes on serving: it ends one connection, never
// the process.
void runIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      log::Error("面板连接处理失败", {{"err", exceptionText(std::current_exception())}});
    }
  }
}

// An io_context run by one thread, that can drop its pending handlers (and
// with them the connections' coroutines) while the server's other members
// still exist.
struct IoContext : asio::io_context {
  IoContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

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

// Accept failures for want of descriptors or memory, which closing
// connections relieves.
bool outOfResources(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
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

// Which refusals of peers go to the log: the first of each user, then at
// most one a minute with the number left out since.
class RefusalLog {
 public:
  // The number of refusals of key not logged since its last record when one
  // is due now; nullopt when this one is left out.
  std::optional<std::uint64_t> Due(const std::string& key) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (entries_.size() >= kKeys && !entries_.contains(key)) entries_.clear();
    Entry& e = entries_[key];
    if (e.logged && now - *e.logged < kInterval) {
      ++e.suppressed;
      return std::nullopt;
    }
    e.logged = now;
    return std::exchange(e.suppressed, 0);
  }

 private:
  static constexpr auto kInterval = std::chrono::minutes(1);
  static constexpr std::size_t kKeys = 256;
  struct Entry {
    std::optional<Clock::time_point> logged;
    std::uint64_t suppressed = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace

struct App::Server {
  explicit Server(App& app) : app(app) {}
  // Agent calls still running finish first: their completions land in a live
  // ioc, and no thread is left touching the App. Then the connections'
  // coroutines that never finished are dropped while the list they leave
  // still exists.
  ~Server() {
    joinWorkers();
    for (auto& c : ioc) c.shutdown();
  }

  App& app;
  // The acceptor and its timers live on the first.
  std::array<IoContext, kIoThreads> ioc;
  // How many of them have a thread; new connections go to those in turn.
  std::atomic<unsigned> ioRunning{0};
  unsigned nextIo = 0;  // accept loop only
  std::optional<tcp::acceptor> acceptor;
  std::string listenAddr;  // as bound, for messages

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::uint64_t nextId = 0;
  std::atomic<bool> stopping{false};

  RefusalLog refusals;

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
  // The diagnostics report runs live checks for seconds: one at a time, on
  // a thread of its own, so that it holds up none of the other calls.
  Pool diagnosticsPool{1};

  Pool& poolFor(const Request& req) {
    if (req.method == "POST" && req.target.find("/api/diagnostics") != std::string::npos)
      return diagnosticsPool;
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
    diagnosticsPool.Close();
  }

  // The answer to a status request when it can be made without waiting for
  // the agent; nullopt for any other request.
  std::optional<Response> quickStatus(const Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return std::nullopt;
    if (!req.target.starts_with("/api/status")) return std::nullopt;
    return app.handle(req, false);
  }

  // Answers req on a worker thread; the coroutine resumes on its connection's
  // I/O thread.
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
    if (platform::ListenerReusesAddress() && acceptor->set_option(tcp::acceptor::reuse_address(true), ec))
      return failed("setsockopt");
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
    acceptor.emplace(ioc[0]);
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
        tcp::resolver resolver(ioc[0]);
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

  // Closes up to n connections that wait for their clients, those that have
  // waited longest first. Returns how many it picked.
  std::size_t evictWaiting(std::size_t n) {
    std::vector<std::pair<std::int64_t, std::shared_ptr<Session>>> waiting;
    {
      std::lock_guard lock(mu);
      for (auto& [id, s] : sessions) {
        const auto since = s->waitingSince.load();
        if (since != 0 && !s->evicted) waiting.emplace_back(since, s);
      }
    }
    n = std::min(n, waiting.size());
    std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n), waiting.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < n; ++i) {
      auto& s = waiting[i].second;
      s->evicted = true;
      asio::post(s->stream.get_executor(), [s] {
        if (s->waitingSince.load() != 0) s->close();
      });
    }
    return n;
  }

  // Whether the peer of an accepted connection may use the panel. A peer the
  // system cannot name is refused. Refusals are logged at most once a minute
  // per user (and once a minute for unnamed peers), with the count since.
  bool peerAdmitted(Session& s) {
    beast::error_code ec1, ec2;
    const tcp::endpoint own = s.stream.socket().local_endpoint(ec1);
    const tcp::endpoint other = s.stream.socket().remote_endpoint(ec2);
    if (ec1 || ec2) return false;  // the connection is gone already
    const platform::TcpEndpoint local = toEndpoint(own), remote = toEndpoint(other);
    auto peer = app.peerLookup_ ? app.peerLookup_(local, remote) : platform::IdentifyPeer(local, remote);
    if (!peer) {
      if (const auto suppressed = refusals.Due("")) {
        log::Warn("面板拒绝了无法识别用户的连接",
                  {{"peer", remote.ToString()}, log::Err(peer.error()), {"suppressed", *suppressed}});
      }
      return false;
    }
    if (platform::PeerAllowed(*peer, app.cfg_.PanelGroup)) return true;
    // The user's name and process are looked up only for a record that is written.
    const platform::PeerDescription who = platform::DescribePeer(*peer);
    if (const auto suppressed = refusals.Due(who.key)) {
      log::Warn("面板拒绝了无权使用面板的用户", {{"uid", who.uid},
                                                 {"user", who.user},
                                                 {"pid", who.pid.empty() ? std::string("unknown") : who.pid},
                                                 {"peer", remote.ToString()},
                                                 {"suppressed", *suppressed}});
    }
    return false;
  }

  static platform::TcpEndpoint toEndpoint(const tcp::endpoint& e) {
    platform::TcpEndpoint out;
    out.port = e.port();
    if (e.address().is_v4()) {
      const auto b = e.address().to_v4().to_bytes();
      std::copy(b.begin(), b.end(), out.addr.begin());
    } else {
      out.v6 = true;
      const auto b = e.address().to_v6().to_bytes();
      std::copy(b.begin(), b.end(), out.addr.begin());
    }
    return out;
  }

  // Registers and starts one accepted connection; a failure costs only that
  // connection.
  void startSession(tcp::socket sock) {
    std::shared_ptr<Session> s;
    std::optional<std::uint64_t> id;
    try {
      s = std::make_shared<Session>(std::move(sock));
      std::size_t count;
      {
        std::lock_guard lock(mu);
        id = nextId++;
        sessions.emplace(*id, s);
        count = sessions.size();
      }
      if (count > kConnectionLimit) evictWaiting(1);
      asio::co_spawn(s->stream.get_executor(), serve(s, *id), asio::detached);
    } catch (...) {
      log::Error("面板连接处理失败", {{"err", exceptionText(std::current_exception())}});
      if (s) s->close();
      if (id) {
        std::lock_guard lock(mu);
        sessions.erase(*id);
        cv.notify_all();
      }
    }
  }

  asio::awaitable<void> acceptLoop() {
    auto pause = 0ms;
    for (;;) {
      const unsigned running = std::max(1u, ioRunning.load());
      auto& to = ioc[nextIo++ % running];
      auto [ec, sock] = co_await acceptor->async_accept(to, asio::as_tuple(asio::use_awaitable));
      if (stopping) co_return;
      if (ec) {
        if (!temporaryAcceptError(ec)) {
          reportFailure(Error("accept tcp " + listenAddr + ": " + errorText(ec)));
          co_return;
        }
        // Out of descriptors or memory: connections that wait for their
        // clients make room, so that a new client is served rather than the
        // listener waiting until they go by themselves.
        if (outOfResources(ec) && evictWaiting(kEvictBatch) > 0) {
          pause = 0ms;
          asio::steady_timer t(acceptor->get_executor(), kAcceptPauseMin);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        pause = std::clamp(pause * 2, std::chrono::milliseconds(kAcceptPauseMin), kAcceptPauseMax);
        log::Warn("面板接受连接失败，稍后重试",
                  {{"err", errorText(ec)}, {"retry_ms", std::to_string(pause.count())}});
        asio::steady_timer t(acceptor->get_executor(), pause);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      pause = 0ms;
      startSession(std::move(sock));
    }
  }

  asio::awaitable<void> write(Session& s, const Response& res, unsigned version, bool head, bool keepAlive) {
    s.out.clear();
    AppendAnswer(s.out, res, version, head, keepAlive);
    // Most answers fit the socket's buffer and go at once; the rest waits
    // for the client.
    beast::error_code ec;
    std::size_t sent = 0;
    if (!s.stream.socket().non_blocking()) s.stream.socket().non_blocking(true, ec);
    if (!ec) sent = s.stream.socket().write_some(asio::buffer(s.out), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return;
    if (sent < s.out.size()) {
      // A client that does not take its answer is given up after the idle limit.
      s.stream.expires_after(app.idleLimit_);
      co_await asio::async_write(s.stream, asio::buffer(s.out.data() + sent, s.out.size() - sent),
                                 asio::as_tuple(asio::use_awaitable));
      s.stream.expires_never();
    }
    // A large answer does not keep its room while the connection waits.
    if (s.out.capacity() > kReadChunk) std::string().swap(s.out);
  }

  // Writes an answer to input that could not be read, then stops sending and
  // takes what the client still sends for a moment, so that its unread
  // bytes do not reset the connection before it has read the answer.
  asio::awaitable<void> refuse(Session& s, const Response& res, unsigned version) {
    s.waitingSince = 0;
    co_await write(s, res, version, false, false);
    beast::error_code ignored;
    s.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, kReadChunk> sink;
    std::size_t drained = 0;
    s.stream.expires_after(kDrainLimit);
    while (drained < kInputBytesLimit) {
      auto [ec, n] =
          co_await s.stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      drained += n;
    }
    s.stream.expires_never();
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> s, std::uint64_t id) {
    // However the coroutine ends (also when its frame is dropped because a
    // handler threw), the connection closes and leaves the list.
    struct Done {
      Server& srv;
      Session& s;
      std::uint64_t id;
      ~Done() {
        s.close();
        std::lock_guard lock(srv.mu);
        srv.sessions.erase(id);
        srv.cv.notify_all();
      }
    } done{*this, *s, id};
    beast::flat_buffer buf(kInputBytesLimit);
    const auto headerLimit = app.headerReadLimit_;
    const auto idleLimit = app.idleLimit_;
    try {
      // Who sent a request is settled before its first byte is read, once per
      // connection: the other end of a loopback connection is a local process
      // whose user the system names.
      const bool refused = !peerAdmitted(*s);
      for (bool first = true; !stopping; first = false) {
        s->waitingSince = nowTicks();
        if (!first && buf.size() == 0) {
          // Between requests a kept-alive connection may stay quiet up to the
          // idle limit; the header limit starts with the request's first byte.
          s->stream.expires_after(idleLimit);
          auto [ec, n] = co_await s->stream.async_read_some(buf.prepare(kReadChunk),
                                                            asio::as_tuple(asio::use_awaitable));
          s->stream.expires_never();
          if (ec) break;
          buf.commit(n);
        }
        RequestParser parser;
        beast::error_code ec;
        // A header already read whole is parsed here; otherwise the rest is
        // read, the first request's limit covering the wait for it as well.
        if (buf.size() > 0) {
          buf.consume(parser.put(buf.data(), ec));
          if (ec == http::error::need_more) ec = {};
        }
        if (!ec && !parser.is_header_done()) {
          s->stream.expires_after(headerLimit);
          std::tie(ec, std::ignore) =
              co_await http::async_read_header(s->stream, buf, parser, asio::as_tuple(asio::use_awaitable));
          s->stream.expires_never();
        }
        if (ec) {
          if (auto answer = readFailureAnswer(ec)) co_await refuse(*s, *answer, 11);
          break;
        }
        s->busy = true;
        const unsigned version = parser.get().version();
        if (!parser.is_done()) {
          if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, version};
            s->stream.expires_after(idleLimit);
            co_await http::async_write(s->stream, cont, asio::as_tuple(asio::use_awaitable));
          }
          // A body may come slowly but not stall: each read waits at most the
          // idle limit.
          parser.eager(true);
          beast::error_code ec2;
          while (!ec2 && !parser.is_done()) {
            s->stream.expires_after(idleLimit);
            auto [e, n2] =
                co_await http::async_read_some(s->stream, buf, parser, asio::as_tuple(asio::use_awaitable));
            ec2 = e;
          }
          s->stream.expires_never();
          if (ec2) {
            if (auto answer = readFailureAnswer(ec2)) co_await refuse(*s, *answer, version);
            break;
          }
        }
        s->waitingSince = 0;

        const bool keepAlive = parser.get().keep_alive();
        // A body longer than what was kept ends the connection after the
        // answer, as the client evidently sends more than the panel reads.
        bool cut = false;
        Request req = toRequest(parser.release(), cut);
        req.peerRefused = refused;
        const bool head = req.method == "HEAD";

        Response res;
        try {
          // Only paths that cannot reach a route calling the agent (percent
          // escapes could spell one) are answered on the I/O thread, and
          // every request of a refused peer, which never reaches the agent.
          const bool agentFree = req.target.starts_with("/") && !req.target.starts_with("/api/") &&
                                 !req.target.starts_with("/metrics") &&
                                 req.target.find('%') == std::string::npos;
          if (refused || agentFree) {
            res = app.Handle(req);
          } else if (auto quick = quickStatus(req)) {
            // The status while frpc's recent answer still serves needs no
            // worker: the hand-off would cost more than the answer.
            res = std::move(*quick);
          } else {
            res = co_await handleOffIo(std::move(req));
          }
        } catch (...) {
          // One request failed: it gets 500 and its connection closes.
          log::Error("面板请求处理失败", {{"err", exceptionText(std::current_exception())}});
          res = plainError(500, "500 Internal Server Error\n");
        }
        const bool again = keepAlive && !res.closeConnection && !cut && !stopping;
        co_await write(*s, res, version, head, again);
        s->busy = false;
        if (!again) break;
      }
    } catch (...) {
      log::Error("面板连接处理失败", {{"err", exceptionText(std::current_exception())}});
    }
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
    const auto deadline = std::chrono::steady_clock::now() + app.shutdownLimit_ - 500ms;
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

std::string App::HandleRaw(std::string_view in) {
  std::string out;
  auto emit = [&out](const Response& res, unsigned version, bool head, bool keepAlive) {
    AppendAnswer(out, res, version, head, keepAlive);
  };
  // Gives the parser the input until done() holds; when the input ends
  // first, ec tells how (end_of_stream, partial_message, buffer_overflow).
  auto feed = [&in](RequestParser& parser, beast::error_code& ec, auto done) {
    while (!ec && !done()) {
      if (in.empty()) {
        // The input ended inside the message (a body shorter than its
        // length): the parser takes an empty buffer without complaint, so
        // the end must be told.
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;
        break;
      }
      // A connection holds at most this much unparsed input.
      const std::size_t given = std::min(in.size(), kInputBytesLimit);
      const std::size_t n = parser.put(asio::buffer(in.data(), given), ec);
      in.remove_prefix(n);
      if (ec != http::error::need_more) continue;
      ec = {};
      if (n == 0 && given == kInputBytesLimit) {
        ec = http::error::buffer_overflow;  // what a connection's full input buffer reports
      } else if (n == 0) {
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;
      }
    }
  };
  while (!in.empty()) {
    RequestParser parser;
    beast::error_code ec;
    feed(parser, ec, [&] { return parser.is_header_done(); });
    if (ec) {
      if (auto answer = readFailureAnswer(ec)) emit(*answer, 11, false, false);
      break;
    }
    const unsigned version = parser.get().version();
    if (!parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        std::ostringstream os;
        os << http::response<http::empty_body>{http::status::continue_, version};
        out += os.str();
      }
      parser.eager(true);
      feed(parser, ec, [&] { return parser.is_done(); });
      if (ec) {
        if (auto answer = readFailureAnswer(ec)) emit(*answer, version, false, false);
        break;
      }
    }
    const bool keepAlive = parser.get().keep_alive();
    bool cut = false;
    const Request req = toRequest(parser.release(), cut);
    const Response res = Handle(req);
    const bool again = keepAlive && !res.closeConnection && !cut;
    emit(res, version, req.method == "HEAD", again);
    if (!again) break;
  }
  return out;
}

Status App::Run(std::stop_token stop) {
  const std::string addr = hostPort(cfg_.PanelAddr, cfg_.PanelPort);
  server_ = std::make_unique<Server>(*this);
  Server& srv = *server_;
  if (auto st = srv.listen(cfg_.PanelAddr, cfg_.PanelPort); !st) return st;
  log::Info("客户端面板已启动", {{"addr", addr}, {"url", "http://" + addr}});

  // Should the accept loop itself fail, the panel stops serving and Run
  // returns that failure.
  asio::co_spawn(srv.acceptor->get_executor(), srv.acceptLoop(), [&srv](std::exception_ptr e) {
    if (!e) return;
    const std::string text = exceptionText(e);
    log::Error("面板连接处理失败", {{"err", text}});
    srv.reportFailure(Error("accept tcp " + srv.listenAddr + ": " + text));
  });
  std::vector<std::jthread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  work.reserve(srv.ioc.size());
  for (auto& c : srv.ioc) work.push_back(asio::make_work_guard(c));
  try {
    for (auto& c : srv.ioc) {
      threads.emplace_back([&c] { runIo(c); });
      ++srv.ioRunning;
    }
  } catch (const std::exception& e) {
    srv.reportFailure(Error(std::string("启动面板线程失败: ") + e.what()));
  }
  if (onListening_ && threads.size() == static_cast<std::size_t>(kIoThreads)) onListening_();

  // Until stop is requested or the listener fails.
  std::optional<Error> failed;
  {
    std::unique_lock lock(srv.failMu);
    srv.failCv.wait(lock, stop, [&srv] { return srv.failure.has_value(); });
    failed = srv.failure;
  }

  workStop_.request_stop();
  srv.shutdown();
  srv.closingWorkers = true;
  work.clear();
  for (auto& c : srv.ioc) c.stop();
  threads.clear();
  if (failed) return Fail(std::move(*failed));
  return {};
}

}  // namespace zarn::panel
