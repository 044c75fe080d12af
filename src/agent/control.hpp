#pragma once
// What the panel may do with the agent. The Agent implements it; panel tests
// use a fake behind the same interface.

#include <optional>
#include <string>
#include <vector>

#include "agent/metrics.hpp"
#include "agent/snapshot.hpp"
#include "core/error.hpp"

namespace zarn::agent {

class Control {
 public:
  virtual ~Control() = default;
  virtual Status Setup(const std::string& serverUrl, const std::string& clientId,
                       const std::string& clientKey) = 0;
  virtual void StartTunnel() = 0;
  virtual void StopTunnel() = 0;
  virtual void Reconnect() = 0;
  // Checks every proxy's local service now and returns when done (or after a
  // few seconds); the next snapshot has the results.
  virtual void CheckLocal() = 0;
  virtual agent::Snapshot Snapshot() = 0;
  // The snapshot when it can be had at once: nothing to ask frpc (its recent
  // answer still serves, or it is not running); nullopt when only Snapshot()
  // can make it. Never blocks beyond short internal locks.
  virtual std::optional<agent::Snapshot> SnapshotIfReady() { return std::nullopt; }
  // Activity log then frpc's lines; nullopt (JSON null) when both are empty.
  virtual std::optional<std::vector<std::string>> Logs() = 0;
  // State, proxies by status and the event counters, for the metrics page.
  virtual agent::Metrics Metrics() = 0;
};

}  // namespace zarn::agent
