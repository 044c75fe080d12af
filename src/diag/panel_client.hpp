#pragma once
// The panel of a client that runs with a given configuration, as another
// program on the same machine reaches it: `diagnose`, `status` and `setup`
// read and drive a running client through it.

#include <chrono>
#include <stop_token>
#include <string>

#include "agent/snapshot.hpp"
#include "config/config.hpp"
#include "core/error.hpp"

namespace zarn::diag {

// "http://127.0.0.1:7400" for cfg's panel: a wildcard listen address is
// reached on loopback, an IPv6 address in brackets.
std::string PanelBase(const config::Config& cfg);

struct PanelAnswer {
  long status = 0;
  std::string body;
};

// One request to that panel, never through a proxy: GET when jsonBody is
// empty, otherwise POST with it as a JSON body (the panel's actions take only
// those). An error when nothing answers within limit.
Result<PanelAnswer> AskPanel(const config::Config& cfg, const std::string& path, const std::string& jsonBody,
                             std::chrono::milliseconds limit, std::stop_token stop);

// The "error" text of the panel's error answer; the body itself, cut short,
// when it is not one.
std::string PanelErrorText(const std::string& body);

// Whether a client showing this snapshot runs with cfg's connection settings:
// the same server URL (a trailing "/" aside, its password hidden as the panel
// hides it) and client ID. A panel on cfg's
// port that fails this belongs to a client of another configuration file, or
// to one whose file was changed behind it.
bool SameConnection(const config::Config& cfg, const agent::Snapshot& s);

}  // namespace zarn::diag
