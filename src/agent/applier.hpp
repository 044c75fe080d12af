#pragma once
// The one owner of frpc: writes its configuration file, reloads or restarts
// it, starts and stops it, one application at a time, and reads its version.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/activity_log.hpp"
#include "agent/frpc_control.hpp"
#include "agent/metrics.hpp"
#include "agent/render.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "protocol/proxy_status.hpp"
#include "protocol/records.hpp"

namespace zarn::agent {

class Applier {
 public:
  // cfg gives frpc's file and admin settings; counters and activity outlive the applier.
  Applier(const config::Config& cfg, std::unique_ptr<FrpcControl> frpc,
          std::function<Result<std::string>()> resolveProgram, Counters& counters, ActivityLog& activity);

  // One application, or action on frpc, at a time: a Turn holds the applier
  // for its whole run (file writes, a start or restart of frpc, the admin
  // reload), and carries the token by which CutShort ends it.
  class Turn {
   public:
    std::stop_token Cut() const { return cut_; }

   private:
    friend class Applier;
    std::unique_lock<std::mutex> lock_;
    std::stop_token cut_;
  };
  // Waits for the turn under way, if any; the new one gets a fresh token.
  Turn Begin();
  // Cuts the turn under way short, if any (a reload is abandoned, a restart's
  // pause ended), so that the next Begin returns soon.
  void CutShort();

  // Renders answer into frpc's file and has frpc run it: a reload when only
  // the proxy list changed, else a restart, or a start when frpc is down. A
  // reload frpc refuses puts the previous file back and fails; one that fails
  // otherwise becomes a restart. True once applied; false when cut short
  // (frpc is then left to the action that cut it, and nothing is to be recorded).
  Result<bool> Apply(Turn& turn, const protocol::ClientConfigResponse& answer, const std::string& clientKey);
  // Starts frpc (unless it runs), or restarts it, on the file on disk.
  Status Start(Turn& turn);
  Status Restart(Turn& turn);
  void Stop(Turn& turn);

  // frpc as it is now; these take no turn.
  bool Running() const { return frpc_->Running(); }
  std::string LastError() const { return frpc_->LastError(); }
  std::vector<std::string> Logs() const { return frpc_->Logs(); }
  std::uint64_t Exits() const { return frpc_->Exits(); }
  std::uint64_t WaitExit(std::uint64_t seen, std::stop_token stop,
                         std::chrono::steady_clock::time_point until) {
    return frpc_->WaitExit(seen, std::move(stop), until);
  }
  Result<std::vector<protocol::ProxyStatus>> ProxyStatus(std::stop_token stop) {
    return frpc_->ProxyStatus(std::move(stop));
  }
  // What `frpc -v` printed; "" until read.
  std::string Version() const;
  // The carried frpc once found; "" otherwise.
  std::string CarriedProgram() const;

 private:
  Status start();
  Status restart(std::stop_token cut);
  Status reload(std::stop_token cut, bool* refused);
  // Before frpc's first start: the program it runs.
  void resolveOnce();
  // Before a start: reads `frpc -v` unless known, and logs the version (a WARN
  // when older than 0.52, whose configuration format differs).
  void readVersion();

  const config::Config& cfg_;
  std::unique_ptr<FrpcControl> frpc_;
  Counters& counters_;
  ActivityLog& activity_;

  // Threads: the agent's loop, its frpc supervision and the panel's action
  // pool take turns; readers (snapshots, the log page) only call the readers
  // above. Lock order: turnMu_ -> cutMu_, infoMu_, frpc's locks, the log.
  // turnMu_ is held for a whole turn; cutMu_ and infoMu_ for short reads and
  // updates only.
  std::mutex turnMu_;
  // Under turnMu_: the resolver until it ran, and the common settings of the
  // file this applier last wrote and of the one frpc was started with (none
  // when frpc runs a file an earlier run left, which is restarted on).
  std::function<Result<std::string>()> resolveProgram_;
  std::optional<CommonSettings> written_, started_;
  // The stop source of the turn holding turnMu_ (a fresh one for each); its
  // own small lock, because CutShort requests it while the turn runs.
  std::mutex cutMu_;
  std::stop_source cut_;
  mutable std::mutex infoMu_;
  std::string version_;  // under infoMu_
  std::string carried_;  // under infoMu_
  std::atomic<bool> versionErrLogged_{false};
};

}  // namespace zarn::agent
