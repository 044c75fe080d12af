#pragma once
// The agent: the sync loop that keeps frpc in step with the management server,
// the operator's actions, and the status it reports to the panel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/activity_log.hpp"
#include "agent/applier.hpp"
#include "agent/control.hpp"
#include "agent/frpc_control.hpp"
#include "agent/local_check.hpp"
#include "agent/management.hpp"
#include "agent/mgmt_client.hpp"
#include "agent/proxy_facts.hpp"
#include "agent/session.hpp"
#include "agent/single_flight.hpp"
#include "agent/state.hpp"
#include "config/config.hpp"
#include "frpc/manager.hpp"
#include "net/http_client.hpp"
#include "platform/local_time.hpp"
#include "protocol/proxy_status.hpp"
#include "protocol/records.hpp"

namespace zarn::agent {

// A pause drawn anew at every call, uniformly from [min, max] in whole
// milliseconds, from an engine seeded by the system's random source. Copies
// share the engine (safely).
std::function<std::chrono::milliseconds()> UniformPause(std::chrono::milliseconds min,
                                                        std::chrono::milliseconds max);

// Pauses of the sync loop; tests shorten them.
struct Timings {
  std::chrono::milliseconds idlePause{2000};  // while unconfigured or stopped
  // After a failed pass: 4 to 6 s, 5 s on average, drawn anew each time, so that
  // the many clients of a server whose outage failed them all at once do not
  // come back all at once.
  std::function<std::chrono::milliseconds()> failurePause =
      UniformPause(std::chrono::seconds(4), std::chrono::seconds(6));
  // Configuration requests start at least this far apart, so that a server
  // answering at once cannot drive the loop at full speed.
  std::chrono::milliseconds requestSpacing{1000};
  frpc::Timing frpc;  // frpc's stop and restart waits
  // How long frpc's proxy reports serve later snapshots. Snapshots taken while
  // one report is being asked for share it, also a failed one, whatever this says.
  std::chrono::milliseconds statusReuse{1000};
  // How long after frpc was asked a snapshot waits for its answer; past that,
  // it shows the last known reports, marked with their time, or "unknown".
  // Five concurrent readers on the panel's two status threads all answer
  // within about this long, however long frpc's admin API takes.
  std::chrono::milliseconds statusWait{2000};
  // A failure that lasts is written to the process log again this often, with
  // how many times it was seen.
  std::chrono::milliseconds failureRecall{std::chrono::minutes(10)};
  LocalCheckTimings localCheck;  // the local service checks' period, limit and parallelism
};

// What the agent drives: frpc, the management server, and the program frpc
// is to run, found once before frpc's first start.
struct AgentParts {
  std::unique_ptr<FrpcControl> frpc;
  std::unique_ptr<ManagementServer> server;
  // Runs once, before frpc's first start: the program to run, or "" to keep
  // the configured one. Its failure is logged and the configured one kept.
  std::function<Result<std::string>()> resolveFrpc;
};

// The production parts for cfg: frpc through frpc::Manager, the server over HTTP.
AgentParts ProductionParts(const config::Config& cfg, frpc::Timing timing = {});

// frpc's proxy reports with an index by name. A name reported twice finds its last report.
class ProxyReports {
 public:
  ProxyReports() = default;
  explicit ProxyReports(std::vector<protocol::ProxyStatus> list);
  ProxyReports(const ProxyReports&) = delete;  // the index points into the list
  ProxyReports& operator=(const ProxyReports&) = delete;
  const protocol::ProxyStatus* Find(std::string_view name) const;
  // Whether these came from an answer of frpc (not a failed call), and whether it listed none.
  bool Answered() const { return answered_; }
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<protocol::ProxyStatus> list_;
  std::unordered_map<std::string_view, std::size_t> byName_;
  bool answered_ = false;
};

class Agent final : public Control {
 public:
  explicit Agent(const config::Config& cfg, Timings timings = {});
  Agent(config::Config cfg, AgentParts parts, Timings timings = {});
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The sync loop. Returns after stop has been requested and frpc has been stopped.
  void Run(std::stop_token stop);

  Status Setup(const std::string& serverUrl, const std::string& clientId,
               const std::string& clientKey) override;
  void StartTunnel() override;
  void StopTunnel() override;
  void Reconnect() override;
  void CheckLocal() override;
  agent::Snapshot Snapshot() override;
  std::optional<agent::Snapshot> SnapshotIfReady() override;
  std::optional<std::vector<std::string>> Logs() override;
  agent::Metrics Metrics() override;

  // The configuration the agent runs with: the one it was given, with the
  // connection settings of the latest setup and, once found, the carried frpc
  // as frpc_bin.
  config::Config Settings() const;

  // frpc's recent output lines, oldest first.
  std::vector<std::string> FrpcLogs() const;

 private:
  using Clock = std::chrono::system_clock;

  Status ensureToken(std::stop_token stop);
  // One pass of the loop: authenticate if need be, ask for the configuration
  // newer than the applied one, apply it. lastRequest is when the pass's
  // configuration request started, if it made one.
  void runPass(std::stop_token pass, std::optional<std::chrono::steady_clock::time_point>& lastRequest);
  // The server answered "unchanged": frpc runs, or is started on the file on disk.
  void onUnchanged(std::stop_token pass);
  // The loop's application of an answer fetched under the settings of setup
  // generation `gen`. When the operator's stop is in force once the applier's
  // turn is held, or the settings changed meanwhile, it does nothing and succeeds.
  Status applyConfig(const std::shared_ptr<const protocol::ClientConfigResponse>& cfg, std::uint64_t gen);
  // The application itself, in the caller's turn. Once an operator's stop or
  // reconnect has cut it short it changes nothing more (no restart, nothing
  // recorded) and succeeds.
  Status applyInTurn(Applier::Turn& turn, const std::shared_ptr<const protocol::ClientConfigResponse>& cfg,
                     std::optional<std::uint64_t> gen = std::nullopt);
  // Starts or restarts frpc on the file on disk, in the caller's turn.
  Status startFrpc(Applier::Turn& turn, bool restart);
  // A fresh source for the loop's pass about to start: its requests and pauses
  // end when it is requested, by the loop's stop or by cutPassShort.
  std::stop_source beginPass();
  // Ends the pass under way (a request held by the old server, a failure pause)
  // so that the loop starts a new one with the settings just set.
  void cutPassShort();
  bool stoppedNow() const;

  void setState(AgentState state);
  void setReady();
  void setErr(const std::string& text);
  // The process log's account of failures: a failure when it begins and when
  // its text changes, recalled every Timings::failureRecall while it lasts, and
  // its end (unless quietly, as after the operator's stop).
  void noteFailure(const std::string& text);
  void noteRecovery(bool quietly = false);
  // The supervision of frpc (its own thread, while Run runs): a frpc that ends
  // without being asked to is reported at once and started again after the
  // failure pause, again and again while its starts fail.
  void superviseFrpc(std::stop_token stop);
  bool restartPending() const;
  void addLog(const std::string& message);
  // Snapshot(); when mayAsk is false, nullopt instead of asking frpc.
  std::optional<agent::Snapshot> snapshot(bool mayAsk);
  // Forgets frpc's reports, and the ones being asked for, after frpc may have changed.
  void dropReports() { reports_.Drop(); }

  // False when the pause ended because stop was requested.
  bool pauseUnlessStopped(std::stop_token stop, std::chrono::milliseconds d);
  std::chrono::milliseconds failurePause();
  // Stops frpc as the loop ends, also when it ends by an exception.
  void stopFrpcAtEnd() noexcept;

  // Threads: the loop (Run), its frpc supervision (frpc-watch), the panel's
  // action, status and log pools (the operator's actions, Snapshot, Metrics,
  // Logs), the status call's thread and the local checker's, and frpc's own,
  // which never call back into the agent.
  //
  // Lock order, outer first: store_'s lock -> the session's lock, mu_ (Setup);
  // the applier's turn -> the session's lock, passMu_, mu_, the reports' lock,
  // the local checker's lock, the applier's small locks and frpc's, the
  // activity log. The session's lock, mu_, passMu_, the reports' lock and
  // sleepMu_ are held for short reads and updates only:
  // never across I/O, a call of the applier or another of these locks. A turn
  // of the applier lasts a whole application: the file writes with fsync, a
  // start, stop or restart of frpc (seconds) and the admin reload (up to its
  // 5 s limit), which StopTunnel and Reconnect cut short (Applier::CutShort)
  // rather than wait for. Readers (Snapshot, Logs, Metrics) never take a turn.
  //
  // The configuration as the agent was given it; its connection settings are
  // the first conn_, after which only conn_ counts.
  const config::Config cfg_;
  // The file's one writer in this program (the setup's saves); its lock is
  // taken before mu_.
  config::Store store_;
  Timings timings_;
  Counters counters_;
  ActivityLog activity_;  // its own lock, a leaf
  std::unique_ptr<ManagementServer> server_;
  // The one owner of frpc: applications, starts and stops take turns there.
  Applier applier_;

  // The connection settings in force, the token and the applied
  // configuration (its own lock, held for short reads and updates only).
  Session session_;

  mutable std::shared_mutex mu_;
  AgentState state_ = AgentState::Unconfigured;
  std::string lastErr_;
  Clock::time_point lastSync_{};
  bool stopped_ = false;
  // frpc ended by itself and the supervision will start it after the pause.
  bool restartPending_ = false;

  // The failure the process log last told of (failureRecall), its own lock: a leaf.
  std::mutex failMu_;
  std::string failText_;
  std::uint64_t failCount_ = 0;
  std::chrono::steady_clock::time_point failLoggedAt_{};

  std::mutex passMu_;
  std::stop_source passSource_;  // the loop's pass under way

  std::mutex sleepMu_;
  std::condition_variable_any sleepCv_;

  // frpc's proxy reports: one admin call (on a thread of its own) serves the
  // snapshots that wait for it, and its answer serves later ones for
  // timings_.statusReuse. Before the checker below: its thread takes snapshots.
  SingleFlight<ProxyReports> reports_;

  // Each proxy's last change of status, and its local service checks (their
  // own locks, taken with no other held). The checker's thread runs while
  // Run does and is joined first when the agent goes: it takes snapshots,
  // which use the status call above.
  StatusChanges changes_;
  LocalChecker local_;
};

// The program to start as frpc: the configured one, but for the default bare
// name on Windows, when the search path has none, frpc.exe beside this program.
std::string FrpcProgram(const std::string& bin);

// The frpc process manager's settings from the client configuration.
frpc::ManagerSettings FrpcSettings(const config::Config& cfg, frpc::Timing timing = {});

// RFC 3339 with whole seconds and the local offset ("Z" at offset zero).
inline std::string FormatRfc3339Local(std::chrono::system_clock::time_point t) {
  return platform::FormatLocalTime(t, platform::TimeForm::Seconds);
}

// Unicode-aware trim of white space at both ends.
std::string TrimSpace(const std::string& s);

// The three connection settings of a setup checked (see SetupSettings).
Result<SetupSettings> CheckSetup(const std::string& serverUrl, const std::string& clientId,
                                 const std::string& clientKey);

}  // namespace zarn::agent
