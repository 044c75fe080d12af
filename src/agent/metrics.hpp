#pragma once
// What the agent counts for monitoring, and the figures the panel's /metrics
// answer is made from.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace zarn::agent {

// Event counters, bumped where the event happens. Only ever increase.
struct Counters {
  std::atomic<std::uint64_t> FrpcStarts{0};          // frpc start asked for (not restarts)
  std::atomic<std::uint64_t> FrpcStartFailures{0};   // starts and restarts that left frpc not running
  std::atomic<std::uint64_t> FrpcRestarts{0};        // frpc restart asked for
  std::atomic<std::uint64_t> FrpcReloads{0};         // reloads asked of frpc's admin API
  std::atomic<std::uint64_t> FrpcReloadFailures{0};  // reloads that failed (a restart follows)
  std::atomic<std::uint64_t> Auths{0};               // authentications sent to the management server
  std::atomic<std::uint64_t> AuthFailures{0};        // of which failed
  std::atomic<std::uint64_t> ConfigNew{0};        // configuration requests answered with a new configuration
  std::atomic<std::uint64_t> ConfigUnchanged{0};  // ... answered "unchanged"
  std::atomic<std::uint64_t> ConfigFailed{0};     // ... that failed
};

// One reading of the agent for the metrics page.
struct Metrics {
  std::string State;  // one of the agent's state names
  bool FrpcRunning = false;
  std::int64_t ConfigVersion = 0;
  std::int64_t LastSyncUnix = 0;  // seconds since the epoch of the last application; 0 when none
  // Proxies of the applied configuration by their status as the snapshot shows it.
  std::map<std::string, std::int64_t> ProxiesByStatus;
  std::uint64_t FrpcStarts = 0, FrpcStartFailures = 0, FrpcRestarts = 0, FrpcReloads = 0,
                FrpcReloadFailures = 0, Auths = 0, AuthFailures = 0, ConfigNew = 0, ConfigUnchanged = 0,
                ConfigFailed = 0;
};

}  // namespace zarn::agent
