#pragma once
// The diagnostics report: one text an operator can send to support. It holds
// the version and platform, the configuration with its secrets masked, the
// agent's state and recent log, frpc's recent output, frpc's configuration
// file with its secrets masked, and live checks of the management server and
// of frpc's admin port with their timings.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/snapshot.hpp"
#include "config/config.hpp"

namespace zarn::agent {
class Agent;
}

namespace zarn::diag {

struct Check {
  enum class Outcome { Passed, Failed, Skipped };
  std::string name;
  Outcome outcome = Outcome::Skipped;
  double ms = 0;       // how long the check took
  std::string detail;  // what was found, or why it failed or was skipped
};

// Time limits of the live checks; together they bound the whole report.
struct Limits {
  std::chrono::milliseconds connect{8000};  // resolution, TCP and TLS together
  std::chrono::milliseconds auth{8000};
  std::chrono::milliseconds frpcAdmin{3000};
  std::chrono::milliseconds panel{3000};        // reading a running client's panel
  std::chrono::milliseconds frpcVersion{5000};  // "frpc -v"
};

// Name resolution, TCP connect and TLS handshake to the management server (or
// its proxy), one authentication, and whether frpc's admin API answers.
std::vector<Check> LiveChecks(const config::Config& cfg, const Limits& limits, std::stop_token stop);

// What the report says about the agent.
struct AgentView {
  bool available = false;
  std::string source;  // where the state was read, or why it could not be
  agent::Snapshot snapshot;
  std::vector<std::string> activity;   // the activity log, oldest first
  std::string frpcSource;              // where frpcLines come from
  std::vector<std::string> frpcLines;  // frpc's recent output, oldest first
};

// The agent of this process.
AgentView FromAgent(agent::Agent& ag);

// The report of this process's agent with its current settings: what the
// panel's download gives.
std::string AgentReport(agent::Agent& ag, const Limits& limits, std::stop_token stop);

// A client running elsewhere with this configuration, read through its panel
// (GET /api/status and /api/logs); when it does not answer, frpc's output file
// on disk stands in for its recent output.
AgentView FromPanel(const config::Config& cfg, const Limits& limits, std::stop_token stop);

// Whether the client read through the panel runs with cfg's server URL and
// client ID: a panel on this port may belong to another configuration file.
// Skipped when no client answered.
Check PanelMatchCheck(const config::Config& cfg, const AgentView& view);

// The frpc executable: where program (a path, or a name on the search path) is
// found and what "program -v" prints, within limit. howChosen says why this
// one, e.g. that it is the carried frpc.
Check FrpcExecutableCheck(const std::string& program, const std::string& howChosen,
                          std::chrono::milliseconds limit, std::stop_token stop);

// The whole report. Every secret it knows of (client key, frpc admin password,
// the tokens in frpc's file) is masked wherever it would appear.
std::string Report(const config::Config& cfg, const AgentView& view, const std::vector<Check>& checks);

// frpc's configuration text with the values of token, password and client_key
// entries masked; the masked values are appended to found.
std::string MaskFrpcFile(const std::string& text, std::vector<std::string>& found);

// text with every occurrence of each non-empty secret (also in its TOML-escaped
// form) replaced by the mask.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

inline constexpr const char* kMask = "******";

// Whether every live check passed (or was skipped).
bool AllPassed(const std::vector<Check>& checks);

}  // namespace zarn::diag
