#pragma once
// The agent's standing with the management server: the connection settings in
// force, the bearer token and its expiry, the setup generation, and the
// configuration applied under these settings, whose version the next request
// asks from.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "agent/management.hpp"
#include "agent/metrics.hpp"
#include "core/error.hpp"
#include "protocol/records.hpp"

namespace zarn::agent {

// The three connection settings as the operator's setup gives them, trimmed
// (and the server URL without trailing "/"); refused when one is empty. The
// panel's setup and the setup command both go through it, so both accept and
// refuse the same values with the same text.
struct SetupSettings {
  std::string serverUrl, clientId, clientKey;
};

class Session {
 public:
  explicit Session(SetupSettings initial) : settings_(std::move(initial)) {}

  SetupSettings Settings() const;
  // Whether a client ID and key are set.
  bool Configured() const;

  // Authenticates unless the token may still be used. An answer for settings
  // a setup replaced meanwhile is dropped and the new ones are tried.
  // *authenticated tells whether a new token came.
  Status EnsureToken(ManagementServer& server, Counters& counters, std::stop_token stop, bool* authenticated);

  // What the next configuration request needs, read together: the token goes
  // only to the server it was issued by.
  struct Request {
    std::string serverUrl, token;
    std::int64_t version = 0;  // the applied version, 0 after a switch of server or client ID
    std::uint64_t gen = 0;     // the setup generation the request is made under
  };
  Request NextRequest() const;
  // Whether no setup came since generation gen.
  bool Current(std::uint64_t gen) const;

  // The token is not to be used again: the server refused it (only when no
  // setup came since gen), or the operator asked to reconnect (gen omitted).
  void DropToken();
  void DropToken(std::uint64_t gen);

  // A setup: the new settings, a new generation, no token. A server URL
  // handed back as the page shows it (its password hidden) keeps the password.
  // Returns the settings now in force.
  SetupSettings Switch(SetupSettings next);

  // The configuration applied under generation gen (omitted: the operator's
  // start, under the settings in force).
  void Applied(std::shared_ptr<const protocol::ClientConfigResponse> rec, std::optional<std::uint64_t> gen);
  std::shared_ptr<const protocol::ClientConfigResponse> LastApplied() const;

 private:
  // Held for short reads and updates only, never across a request.
  mutable std::shared_mutex mu_;
  SetupSettings settings_;
  std::string token_;
  // When the token stops being reused, on the steady clock: its lifetime as the
  // server counts it, from when it arrived (see TokenLifetime).
  std::chrono::steady_clock::time_point tokenExp_{};
  // Bumped by every setup: a token or an answer obtained under the settings
  // before it belongs to the old server or identity and is dropped.
  std::uint64_t gen_ = 0;
  std::shared_ptr<const protocol::ClientConfigResponse> applied_;
  // The configuration applied when the operator last switched server or client
  // ID: its version means nothing to the new server, so requests ask for
  // version 0 until another configuration has been applied.
  std::shared_ptr<const protocol::ClientConfigResponse> switchedFrom_;
};

}  // namespace zarn::agent
