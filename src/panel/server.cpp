// The socket side of the panel: Boost.Beast over Asio. One coroutine per
// connection runs its exchange (connection.hpp) over the socket and keeps its
// time limits; a few threads run the I/O, each with an io_context of its own
// that holds its share of the connections (so a connection's handlers never
// run on two threads and need no strand), and the answers of routes that
// call the agent (which blocks, sometimes for seconds) are made on the small
// fixed pool of the route's place: one for the operator's actions, one for
// status, one for the log and one for the diagnostics report, so that a slow
// action or a hung frpc holds up neither the I/O threads nor the other kinds
// of call, and a pile of waiting requests makes no threads.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "panel/app.hpp"
#include "panel/call_pool.hpp"
#include "panel/connection.hpp"
#include "panel/exception_text.hpp"
#include "platform/fs.hpp"
#include "platform/listen.hpp"
#include "runtime/log.hpp"

namespace zarn::panel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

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

using Clock = std::chrono::steady_clock;

std::int64_t nowTicks() {
  return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count());
}

struct Session {
  explicit Session(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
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

// Runs the I/O of the panel on this thread. An exception out of a handler
// is logged and the thread goes on serving: it ends one connection, never
// the process.
void runIo(asio::io_context& ioc) {
  MarkCurrentPlace(Place::IoThread);
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      log::Error("面板连接处理失败", {{"err", ExceptionText(std::current_exception())}});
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
  CallPool actionPool{"panel-actions", Place::Actions, 2};
  CallPool statusPool{"panel-status", Place::Status, 2};
  CallPool logPool{"panel-log", Place::Log, 1};
  // The diagnostics report runs live checks for seconds: one at a time, on
  // a thread of its own, so that it holds up none of the other calls.
  CallPool diagnosticsPool{"panel-diagnostics", Place::Diagnostics, 1};

  CallPool& poolFor(Place place) {
    switch (place) {
      case Place::Actions:
        return actionPool;
      case Place::Log:
        return logPool;
      case Place::Diagnostics:
        return diagnosticsPool;
      case Place::IoThread:
      case Place::Status:
        break;
    }
    return statusPool;
  }

  // Once the I/O has stopped, a queued request no longer calls the agent.
  std::atomic<bool> closingWorkers{false};
  void joinWorkers() {
    closingWorkers = true;
    stopPeerThread();
    actionPool.Close();
    statusPool.Close();
    logPool.Close();
    diagnosticsPool.Close();
  }

  // The answer when this I/O thread can make it: the router's own answers,
  // the routes that never call the agent and a route's quick answer; else the
  // route whose answer is to be made at its place.
  std::variant<Response, const App::Route*> answerOnIo(const Request& req) {
    App::Routed routed = app.route(req);
    if (routed.answer) return std::move(*routed.answer);
    const App::Route& route = *routed.route;
    if (route.place == Place::IoThread) return app.answer(route, req);
    // The status while frpc's recent answer still serves needs no worker:
    // the hand-off would cost more than the answer.
    if (route.quick) {
      if (auto quick = app.answerQuick(route, req)) return std::move(*quick);
    }
    return &route;
  }

  // Answers req by route on the pool of its place; the coroutine resumes on
  // its connection's I/O thread.
  asio::awaitable<Response> answerOffIo(const App::Route& route, Request req) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Response)>(
        [this, &route](auto handler, Request req) {
          CallPool& pool = poolFor(route.place);
          using Handler = decltype(handler);
          struct Op {
            Handler handler;
            Request req;
          };
          auto op = std::make_shared<Op>(Op{std::move(handler), std::move(req)});
          // What the worker made moves whole to the I/O thread: no reference
          // to it (the exception, the request) stays behind on the worker.
          auto complete = [](std::shared_ptr<Op> op, std::exception_ptr error, Response res) {
            const auto ex = asio::get_associated_executor(op->handler);
            asio::post(ex, [op = std::move(op), error = std::move(error), res = std::move(res)]() mutable {
              std::move(op->handler)(std::move(error), std::move(res));
            });
          };
          Status posted;
          try {
            posted = pool.Post([this, &route, op, complete]() mutable {
              Response res;
              std::exception_ptr error;
              try {
                if (closingWorkers) throw std::runtime_error("panel closing");
                res = app.answer(route, op->req);
              } catch (...) {
                error = std::current_exception();
              }
              complete(std::move(op), std::move(error), std::move(res));
            });
          } catch (...) {
            posted = Fail(ExceptionText(std::current_exception()));
          }
          // No thread to be had: the request fails, the connection closes.
          if (!posted)
            complete(std::move(op), std::make_exception_ptr(std::runtime_error(posted.error().Message())),
                     {});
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

  // Whether the peer of an accepted connection may use the panel, asked of
  // the peer thread (the I/O thread serves its other connections meanwhile).
  // A connection already gone is refused.
  asio::awaitable<bool> peerAdmitted(Session& s) {
    beast::error_code ec1, ec2;
    const tcp::endpoint own = s.stream.socket().local_endpoint(ec1);
    const tcp::endpoint other = s.stream.socket().remote_endpoint(ec2);
    if (ec1 || ec2) co_return false;
    const platform::PeerQuery query{toEndpoint(own), toEndpoint(other)};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [this, query](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          checkPeer({query, [h](bool ok) {
                       const auto ex = asio::get_associated_executor(*h);
                       asio::post(ex, [h, ok]() mutable { std::move (*h)(ok); });
                     }});
        },
        asio::use_awaitable);
  }

  // The decision on one peer. A peer the system cannot name is refused.
  // Refusals are logged at most once a minute per user (and once a minute for
  // unnamed peers), with the count since.
  bool admit(const Result<platform::PeerIdentity>& peer, const platform::TcpEndpoint& remote) {
    if (!peer) {
      if (const auto suppressed = refusals.Due("")) {
        log::Warn("面板拒绝了无法识别用户的连接",
                  {{"peer", remote.ToString()}, log::Err(peer.error()), {"suppressed", *suppressed}});
      }
      return false;
    }
    if (platform::PeerAllowed(*peer, app.cfg_.PanelGroup)) return true;
    // The user's name and process are looked up only for a record that is written.
    const std::string key = peer->uid ? "uid " + std::to_string(*peer->uid) : peer->sid;
    if (const auto suppressed = refusals.Due(key)) {
      const platform::PeerDescription who = platform::DescribePeer(*peer);
      log::Warn("面板拒绝了无权使用面板的用户", {{"uid", who.uid},
                                                 {"user", who.user},
                                                 {"pid", who.pid.empty() ? std::string("unknown") : who.pid},
                                                 {"peer", remote.ToString()},
                                                 {"suppressed", *suppressed}});
    }
    return false;
  }

  // The peer checks wait here for the peer thread, which takes all that
  // have come and answers them together: where the system gives only whole
  // tables of connections, one read (begun after they came) serves them all.
  struct PeerCheck {
    platform::PeerQuery query;
    std::function<void(bool)> done;
  };
  void checkPeer(PeerCheck c) {
    std::lock_guard lock(peerMu);
    if (!peerThread.joinable()) peerThread = std::jthread([this](std::stop_token st) { peerWork(st); });
    peerQueue.push_back(std::move(c));
    peerCv.notify_one();
  }
  void peerWork(std::stop_token st) {
    for (;;) {
      std::vector<PeerCheck> batch;
      {
        std::unique_lock lock(peerMu);
        peerCv.wait(lock, st, [this] { return !peerQueue.empty(); });
        if (peerQueue.empty()) return;
        batch.swap(peerQueue);
      }
      std::vector<bool> allowed(batch.size(), false);
      try {
        std::vector<platform::PeerQuery> queries;
        queries.reserve(batch.size());
        for (const PeerCheck& c : batch) queries.push_back(c.query);
        std::vector<Result<platform::PeerIdentity>> found;
        if (app.peerLookup_) {
          found.reserve(queries.size());
          for (const auto& q : queries) found.push_back(app.peerLookup_(q.local, q.remote));
        } else {
          found = platform::IdentifyPeers(queries);
        }
        for (std::size_t i = 0; i < batch.size() && i < found.size(); ++i)
          allowed[i] = admit(found[i], queries[i].remote);
      } catch (...) {
        log::Error("面板连接处理失败", {{"err", ExceptionText(std::current_exception())}});
      }
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(allowed[i]);
    }
  }
  // Ends the peer thread; checks still waiting are refused (their answers
  // land in the I/O contexts, which drop them at the end).
  void stopPeerThread() {
    if (peerThread.joinable()) {
      peerThread.request_stop();
      peerThread.join();
    }
    std::vector<PeerCheck> left;
    {
      std::lock_guard lock(peerMu);
      left.swap(peerQueue);
    }
    for (auto& c : left) c.done(false);
  }
  std::mutex peerMu;
  std::condition_variable_any peerCv;
  std::vector<PeerCheck> peerQueue;
  std::jthread peerThread;  // started with the first check; ended by stopPeerThread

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
      log::Error("面板连接处理失败", {{"err", ExceptionText(std::current_exception())}});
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

  // Sends what the exchange has to send. Most answers fit the socket's buffer
  // and go at once; the rest waits for the client, at most the idle limit.
  // False when the connection failed.
  asio::awaitable<bool> send(Session& s, Connection& conn) {
    const std::string& out = conn.Output();
    beast::error_code ec;
    std::size_t sent = 0;
    if (!s.stream.socket().non_blocking()) s.stream.socket().non_blocking(true, ec);
    if (!ec) sent = s.stream.socket().write_some(asio::buffer(out), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (sent < out.size()) {
      s.stream.expires_after(app.idleLimit_);
      std::tie(ec, std::ignore) = co_await asio::async_write(
          s.stream, asio::buffer(out.data() + sent, out.size() - sent), asio::as_tuple(asio::use_awaitable));
      s.stream.expires_never();
      if (ec) co_return false;
    }
    conn.OutputSent();
    co_return true;
  }

  // Sends the answer to input that could not be read, then stops sending and
  // takes what the client still sends for a moment, so that its unread
  // bytes do not reset the connection before it has read the answer.
  asio::awaitable<void> refuse(Session& s, Connection& conn) {
    s.waitingSince = 0;
    co_await send(s, conn);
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

  // Reads the client's next bytes into the exchange, within the limit of its
  // phase: a request's header must come whole within the header limit from
  // its first byte; between requests and within a body each wait for bytes
  // may last the idle limit. False when the connection failed or timed out.
  asio::awaitable<bool> receive(Session& s, Connection& conn) {
    if (s.waitingSince == 0) s.waitingSince = nowTicks();
    if (conn.State() == Connection::Phase::Header) {
      s.stream.expires_at(conn.HeaderSince() + app.headerReadLimit_);
    } else {
      s.stream.expires_after(app.idleLimit_);
    }
    const std::span<char> room = conn.ReadRoom();
    auto [ec, n] = co_await s.stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    s.stream.expires_never();
    if (ec == asio::error::eof) {
      conn.ReceivedEnd();
    } else if (ec) {
      co_return false;
    } else {
      conn.Received(n, Clock::now());
    }
    co_return true;
  }

  // One connection: the peer check, then the exchange's requests, each
  // answered here or on its route's pool.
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
    using Phase = Connection::Phase;
    try {
      // Who sent a request is settled before its first byte is read, once per
      // connection: the other end of a loopback connection is a local process
      // whose user the system names.
      const bool refused = !(co_await peerAdmitted(*s));
      if (stopping) co_return;
      Connection conn(Clock::now());
      for (;;) {
        switch (conn.State()) {
          case Phase::Idle:
          case Phase::Header:
          case Phase::Body:
            // A "100 Continue" goes before the body is read.
            if (!conn.Output().empty() && !co_await send(*s, conn)) co_return;
            s->busy = conn.State() == Phase::Body;
            if (!co_await receive(*s, conn)) co_return;
            break;
          case Phase::Request: {
            s->busy = true;
            s->waitingSince = 0;
            Request req = conn.TakeRequest();
            req.peerRefused = refused;
            Response res;
            try {
              auto here = answerOnIo(req);
              if (auto* now = std::get_if<Response>(&here)) {
                res = std::move(*now);
              } else {
                res = co_await answerOffIo(*std::get<const App::Route*>(here), std::move(req));
              }
            } catch (...) {
              // One request failed: it gets 500 and its connection closes.
              log::Error("面板请求处理失败", {{"err", ExceptionText(std::current_exception())}});
              res = PlainError(500, "500 Internal Server Error\n");
            }
            conn.Answer(res, !stopping, Clock::now());
            const bool sent = co_await send(*s, conn);
            s->busy = false;
            if (!sent) co_return;
            break;
          }
          case Phase::Refusing:
            co_await refuse(*s, conn);
            co_return;
          case Phase::Closing:
            if (!conn.Output().empty()) co_await send(*s, conn);
            co_return;
        }
      }
    } catch (...) {
      log::Error("面板连接处理失败", {{"err", ExceptionText(std::current_exception())}});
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
    const std::string text = ExceptionText(e);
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
