#pragma once
// A scriptable stand-in for the agent behind the panel's Control interface.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/control.hpp"

namespace zarn::panel::testing {

class FakeAgent : public agent::Control {
 public:
  Status Setup(const std::string& serverUrl, const std::string& clientId,
               const std::string& clientKey) override {
    std::lock_guard lock(mu);
    ++setups;
    gotUrl = serverUrl, gotId = clientId, gotKey = clientKey;
    if (setupError) return Fail(*setupError);
    if (serverUrl.empty() || clientId.empty() || clientKey.empty()) {
      return Fail("服务端地址、客户端 ID、客户端密钥均不能为空");
    }
    snap.Configured = true;
    return {};
  }
  void StartTunnel() override {
    std::lock_guard lock(mu);
    ++starts;
  }
  void StopTunnel() override {
    std::unique_lock lock(mu);
    ++stops;
    insideStop = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !holdStop; });
    insideStop = false;
  }
  void Reconnect() override {
    std::lock_guard lock(mu);
    ++reconnects;
  }
  void CheckLocal() override {
    std::lock_guard lock(mu);
    ++checks;
  }
  agent::Snapshot Snapshot() override {
    std::unique_lock lock(mu);
    ++snapshots;
    ++insideSnapshot;
    cv.notify_all();
    cv.wait(lock, [this] { return !holdSnapshot; });
    --insideSnapshot;
    return snap;
  }
  std::optional<agent::Snapshot> SnapshotIfReady() override {
    std::lock_guard lock(mu);
    return ready;
  }
  std::optional<std::vector<std::string>> Logs() override {
    std::lock_guard lock(mu);
    return logs;
  }
  agent::Metrics Metrics() override {
    std::lock_guard lock(mu);
    return metrics;
  }

  int Calls() {
    std::lock_guard lock(mu);
    return setups + starts + stops + reconnects + checks;
  }
  void ReleaseStop() {
    std::lock_guard lock(mu);
    holdStop = false;
    cv.notify_all();
  }
  void ReleaseSnapshot() {
    std::lock_guard lock(mu);
    holdSnapshot = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  int setups = 0, starts = 0, stops = 0, reconnects = 0, checks = 0, snapshots = 0;
  std::string gotUrl, gotId, gotKey;
  std::optional<std::string> setupError;
  bool holdStop = false;  // StopTunnel blocks until ReleaseStop
  bool insideStop = false;
  bool holdSnapshot = false;  // Snapshot blocks until ReleaseSnapshot
  int insideSnapshot = 0;     // Snapshot calls in progress
  // What SnapshotIfReady gives; none: only Snapshot makes one.
  std::optional<agent::Snapshot> ready;
  agent::Snapshot snap = [] {
    agent::Snapshot s;
    s.State = "unconfigured";
    return s;
  }();
  std::optional<std::vector<std::string>> logs;
  agent::Metrics metrics;
};

}  // namespace zarn::panel::testing
