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
  std::atomic<std::uint64_t> frpcStarts{0};         // frpc start asked for (not restarts)
  std::atomic<std::uint64_t> frpcStartFailures{0};  // starts and restarts that left frpc not running
  std::atomic<std::uint64_t> frpcRestarts{0};       // frpc restart asked for
  std::atomic<std::uint64_t> frpcReloads{0};        // reloads asked of frpc's admin API
  std::atomic<std::uint64_t> frpcReloadFailures{
      0};  // reloads that failed: refused by frpc, or not made (a restart follows)
  std::atomic<std::uint64_t> auths{0};            // authentications sent to the management server
  std::atomic<std::uint64_t> authFailures{0};     // of which failed
  std::atomic<std::uint64_t> configNew{0};        // configuration requests answered with a new configuration
  std::atomic<std::uint64_t> configUnchanged{0};  // ... answered "unchanged"
  std::atomic<std::uint64_t> configFailed{0};     // ... that failed
};

// One reading of the agent for the metrics page.
struct Metrics {
  std::string state;  // one of the agent's state names (StateName)
  bool frpcRunning = false;
  std::string frpcVersion;  // "" when not known
  std::int64_t configVersion = 0;
  std::int64_t lastSyncUnix = 0;  // seconds since the epoch of the last application; 0 when none
  // Proxies of the applied configuration by their status as the snapshot shows it.
  std::map<std::string, std::int64_t> proxiesByStatus;
  // The same proxies by the result of their local service check: "ok", "down", "unchecked".
  std::map<std::string, std::int64_t> proxiesByLocalCheck;
  std::uint64_t frpcStarts = 0, frpcStartFailures = 0, frpcRestarts = 0, frpcReloads = 0,
                frpcReloadFailures = 0, auths = 0, authFailures = 0, configNew = 0, configUnchanged = 0,
                configFailed = 0;
};

}  // namespace zarn::agent
