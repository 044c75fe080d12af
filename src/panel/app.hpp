#pragma once
// The local panel: a loopback HTTP server with a small JSON API over the agent
// and the three page files carried inside the program.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/control.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "panel/page_files.hpp"
#include "platform/peer.hpp"

namespace zarn::panel {

// One request as the router sees it, independent of the socket layer.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: the path and an optional "?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connection's peer is not allowed to use the panel: everything but
  // the health check is answered 403 and nothing reaches the agent. The
  // server sets it from the check of the connection's peer.
  bool peerRefused = false;

  // The first value of a header (names compared without regard to case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for HEAD; "Content-Length" then gives the length a GET would have
  bool closeConnection = false;

  std::string Header(std::string_view name) const;
};

// The threads an answer is made on: the I/O thread that read the request
// (for answers that never wait) or one of the pools that call the agent, one
// per kind of call so that a slow one holds up no other kind.
enum class Place {
  IoThread,
  Actions,      // the operator's actions and the setup: they wait for frpc to stop or reload
  Status,       // the status and the metrics: they share one call to frpc
  Log,          // the activity log
  Diagnostics,  // the diagnostics report: live checks that take seconds
};

// Which of the panel's threads runs the caller; nullopt on any other thread
// (a caller of App::Handle, for one).
std::optional<Place> CurrentPlace();

class App {
 public:
  // Serves the page files carried inside the program.
  App(const config::Config& cfg, agent::Control& ag);
  // Serves the given page files instead (tests).
  App(const config::Config& cfg, agent::Control& ag, std::vector<PageFile> files);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // One route: the requests it answers and where its answer is made. The
  // table (Routes) is the router's and the server's one list of routes.
  struct Route {
    std::string_view method;  // "GET" (which answers HEAD too) or "POST"
    std::string_view path;    // the whole path, as cleaned and unescaped
    Place place;              // where answer runs: the I/O thread only for a route that never calls the agent
    Response (*answer)(App&, const Request&);
    // Tried first on the I/O thread when set: the answer when it can be made
    // without waiting for the agent, else nullopt (answer then runs at place).
    std::optional<Response> (*quick)(App&, const Request&) = nullptr;
    bool anyPeer = false;  // also answered to a peer that may not use the panel
  };
  static std::span<const Route> Routes();

  // The router: answers one request. Calls into the agent for the API routes
  // (blocking); safe to call from several threads at once.
  Response Handle(const Request& req);

  // Answers the HTTP/1.x requests in raw through the exchange a connection
  // of the server runs (connection.hpp: the same parser, limits, answers to
  // unreadable input and keep-alive decisions) and returns the bytes it
  // sends. Ends at input that cannot be read or at an answer that closes the
  // connection. No sockets and no time limits; API routes call the agent on
  // this thread, and an exception from the router passes to the caller.
  std::string HandleRaw(std::string_view raw);

  // Listens on panel_addr:panel_port and serves until stop is requested (then
  // success, after a graceful shutdown bounded by 5 s) or the listener fails
  // (then that failure). Call once.
  Status Run(std::stop_token stop);

  // The port Run listens on, 0 until it listens (useful with panel_port 0).
  int BoundPort() const { return boundPort_.load(); }

  // Called once by Run, on Run's thread, as soon as the panel listens and
  // serves; not called when listening fails. Set it before Run.
  void OnListening(std::function<void()> f) { onListening_ = std::move(f); }

  // How long a client may take over a request's header lines, counted from
  // the request's first byte (for a connection's first request, from its
  // start); 10 s unless changed (tests). Set it before Run.
  void HeaderReadLimit(std::chrono::milliseconds d) { headerReadLimit_ = d; }

  // How long a kept-alive connection may wait for its next request, a request
  // body for its next bytes, and an answer for the client to take it, before
  // the connection closes; 30 s unless changed (tests). Set it before Run.
  void IdleLimit(std::chrono::milliseconds d) { idleLimit_ = d; }

  // How long Run, once stop is requested, waits for answers in progress
  // before it closes their connections too; 5 s unless changed (tests). Set
  // it before Run.
  void ShutdownLimit(std::chrono::milliseconds d) { shutdownLimit_ = d; }
  std::chrono::milliseconds ShutdownLimit() const { return shutdownLimit_; }

  // Makes the diagnostics report for "POST /api/diagnostics". It may take
  // seconds (live checks); stop is requested when the panel shuts down. Set
  // it before Run; without it the route answers 404.
  void OnDiagnostics(std::function<std::string(std::stop_token)> f) { diagnostics_ = std::move(f); }

  // Who is on the other end of an accepted connection (own end, other end);
  // platform::IdentifyPeer unless changed (tests supply other users). Whether
  // that peer is allowed stays platform::PeerAllowed's decision. Set it before Run.
  using PeerLookup = std::function<Result<platform::PeerIdentity>(const platform::TcpEndpoint&,
                                                                  const platform::TcpEndpoint&)>;
  void IdentifyPeersWith(PeerLookup f) { peerLookup_ = std::move(f); }

 private:
  struct Server;
  // What the router makes of a request without calling the agent: the
  // answer, or else the route whose handler makes it.
  struct Routed {
    std::optional<Response> answer;
    const Route* route = nullptr;
  };
  Routed route(const Request& req) const;
  // The answer of r's handler (quick: nullopt when it would wait).
  Response answer(const Route& r, const Request& req);
  std::optional<Response> answerQuick(const Route& r, const Request& req);
  int effectivePort() const;
  bool hostAllowed(std::string_view hostport) const;
  Response peerRefusedAnswer(std::string_view path) const;
  void computeETags();
  Response servePage(const Request& req, const std::string& path, const std::string& query) const;
  Response serveFile(const Request& req, std::size_t index) const;
  Response snapshotAnswer();
  std::optional<Response> quickStatus();
  Response setup(const Request& req);
  Response diagnostics();

  const config::Config& cfg_;
  agent::Control& ag_;
  std::vector<PageFile> files_;
  std::vector<std::string> etags_;  // one per file, same order
  std::atomic<int> boundPort_{0};
  std::function<void()> onListening_;
  std::chrono::milliseconds headerReadLimit_{std::chrono::seconds(10)};
  std::chrono::milliseconds idleLimit_{std::chrono::seconds(30)};
  std::chrono::milliseconds shutdownLimit_{std::chrono::seconds(5)};
  std::function<std::string(std::stop_token)> diagnostics_;
  PeerLookup peerLookup_;
  std::stop_source workStop_;  // requested as Run ends: work in progress gives up
  std::unique_ptr<Server> server_;
};

}  // namespace zarn::panel
