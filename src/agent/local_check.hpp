#pragma once
// Whether the local service behind each proxy accepts a TCP connection. frpc
// dials the local address only when a visitor arrives, so a proxy it reports
// "running" may still lead nowhere; the checker tells the operator before a
// visitor finds out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/snapshot.hpp"
#include "core/error.hpp"
#include "protocol/records.hpp"

namespace zarn::agent {

struct LocalCheckTimings {
  std::chrono::milliseconds period{30000};  // a round this long after the last one began
  std::chrono::milliseconds limit{1000};    // one connection attempt at most
  std::size_t parallel = 16;                // attempts at once
};

struct LocalTarget {
  std::string name;
  std::string local;  // as the proxy's row shows it: "LocalIP:LocalPort", the IP as configured
  std::string host;   // the address dialled: the configured IP, 127.0.0.1 when none (frpc's default)
  std::uint16_t port = 0;
};

// The proxies of a configuration whose local service is checked: types tcp,
// http, https, stcp, xtcp and tcpmux with a local port of 1 to 65535. udp has
// no handshake to try, and a proxy without a local port is served by a plugin.
std::vector<LocalTarget> LocalTargets(const protocol::ClientConfigResponse& cfg);

// Whether a proxy of this type gets a check at all.
bool LocalCheckable(std::string_view type);

// Runs rounds of checks on a thread of its own: at once when targets are set or
// a check is asked for, and every period while it has targets. One round at a
// time tries each target once, so a proxy never has two attempts in flight.
//
// Threads: the agent's (SetTargets, Clear, Start, Stop), the panel's action
// pool (CheckNow), its status pool (Fill) and the checker's own. mu_ guards
// the targets, the results and the round bookkeeping; it is held for short
// updates only, never across an attempt or the after-period call, and no other
// lock is taken under it.
class LocalChecker {
 public:
  explicit LocalChecker(LocalCheckTimings timings = {});
  ~LocalChecker();
  LocalChecker(const LocalChecker&) = delete;
  LocalChecker& operator=(const LocalChecker&) = delete;

  // Starts the checking thread (once; later calls succeed and do nothing).
  // afterPeriod runs on that thread after each round that the period started
  // (not one asked for) and that was not cut short.
  Status Start(std::function<void()> afterPeriod = {});
  // Ends the thread; an attempt under way is abandoned. Targets and results stay.
  void Stop();

  // The proxies to check from now on. A round under way is cut short and a new
  // one begins. A proxy keeps its result when its name and address are unchanged.
  void SetTargets(std::vector<LocalTarget> targets);
  // No targets and no results; a round under way is cut short.
  void Clear();
  // Asks for a round now and waits until it has ended, at most `wait`. A round
  // under way finishes first (the new one follows it). False when the round did
  // not end in time, or there is nothing to check or no thread to check on.
  bool CheckNow(std::chrono::milliseconds wait);

  // Sets LocalOk and LocalCheckedAt of each view whose name and address have a
  // result; the others are left as they are.
  void Fill(std::vector<ProxyView>& views) const;

 private:
  struct Fact {
    std::string local;
    bool ok = false;
    std::string checkedAt;  // RFC 3339, local time
  };
  void loop(std::stop_token stop);
  void cutRoundShort();  // caller holds mu_

  const LocalCheckTimings timings_;
  std::function<void()> afterPeriod_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable roundEnded_;
  std::shared_ptr<const std::vector<LocalTarget>> targets_ = std::make_shared<std::vector<LocalTarget>>();
  std::unordered_map<std::string, Fact> results_;
  std::uint64_t targetsGen_ = 0;  // bumped by SetTargets and Clear
  std::uint64_t asked_ = 0;       // rounds asked for
  std::uint64_t started_ = 0;     // the value of asked_ when the last round began
  std::uint64_t ended_ = 0;       // the value of asked_ that the last finished round served
  std::stop_source roundStop_;
  bool running_ = false;

  std::jthread thread_;  // last: stops and joins before the state it uses goes
};

}  // namespace zarn::agent
