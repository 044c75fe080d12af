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

class App {
 public:
  // Serves the page files carried inside the program.
  App(const config::Config& cfg, agent::Control& ag);
  // Serves the given page files instead (tests).
  App(const config::Config& cfg, agent::Control& ag, std::vector<PageFile> files);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The router: answers one request. Calls into the agent for the API routes
  // (blocking); safe to call from several threads at once.
  Response Handle(const Request& req);

  // Answers the HTTP/1.x requests in raw as one connection of the server
  // would (same parser, limits and answers to unreadable input) and returns
  // the bytes of the answers. Ends at input that cannot be read or at an
  // answer that closes the connection. No sockets and no time limits; API
  // routes call the agent on this thread, and an exception from the router
  // passes to the caller.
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
  // Handle(); with mayBlock false, nullopt for a request whose answer would
  // wait for the agent (the caller then asks Handle on a worker).
  std::optional<Response> handle(const Request& req, bool mayBlock);
  int effectivePort() const;
  bool hostAllowed(std::string_view hostport) const;
  Response peerRefusedAnswer(std::string_view path) const;
  void computeETags();
  Response servePage(const Request& req, const std::string& path, const std::string& query);
  Response serveFile(const Request& req, std::size_t index);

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
