#pragma once
// In-process stand-ins for what the agent drives: frpc (FakeFrpc) and the
// management server (FakeServer). Both are scriptable (answers, failures,
// calls held until released) and record what they were asked, so the sync
// loop's behaviour can be tested without a process, on every platform.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/frpc_control.hpp"
#include "agent/management.hpp"
#include "protocol/proxy_status.hpp"
#include "protocol/records.hpp"

namespace zarn::agent::testing {

using SteadyClock = std::chrono::steady_clock;

// frpc as the agent sees it. Every call takes the fake's one lock; held calls
// wait on its condition variable, woken by Release* or the caller's stop.
class FakeFrpc final : public FrpcControl {
 public:
  // Script (set under Lock(), or before the agent runs).
  struct Script {
    std::vector<std::string> startFailures;  // the next starts fail with these texts, in turn
    bool holdReloads = false;                // a reload waits until released or stopped
    bool refuseReloads = false;              // frpc refuses the file
    std::optional<std::string> reloadError;  // a reload not made (not a refusal)
    bool holdStatus = false;                 // a status call waits until released or stopped
    // What a status call answers: p1 to p3 running (an empty answer would
    // mean frpc is not logged in to frps).
    std::vector<protocol::ProxyStatus> status = {
        {"p1", "running", "", "", ""}, {"p2", "running", "", "", ""}, {"p3", "running", "", "", ""}};
    Result<std::string> version = std::string("0.70.1");
  };

  // What happened, in order: "start", "stop", "restart", "reload".
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Count(const std::string& event) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e == event;
    return n;
  }
  int ReloadsEntered() const {
    std::lock_guard lock(mu_);
    return reloadsEntered_;
  }
  int StatusCalls() const {
    std::lock_guard lock(mu_);
    return statusCalls_;
  }
  int VersionCalls() const {
    std::lock_guard lock(mu_);
    return versionCalls_;
  }
  // The programs the starts ran, in order.
  std::vector<std::string> StartedPrograms() const {
    std::lock_guard lock(mu_);
    return startedPrograms_;
  }

  template <class F>
  void Edit(F f) {
    {
      std::lock_guard lock(mu_);
      f(script_);
    }
    cv_.notify_all();
  }
  void ReleaseReloads() {
    Edit([](Script& s) { s.holdReloads = false; });
  }
  void ReleaseStatus() {
    Edit([](Script& s) { s.holdStatus = false; });
  }
  // frpc ends by itself, as after a crash.
  void Exit(const std::string& why) {
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      running_ = false;
      lastError_ = why;
      ++exits_;
    }
    cv_.notify_all();
  }
  void AddLogLine(const std::string& line) {
    std::lock_guard lock(mu_);
    logs_.push_back(line);
  }

  void UseProgram(const std::string& bin) override {
    std::lock_guard lock(mu_);
    program_ = bin;
  }
  Status Start() override {
    std::lock_guard lock(mu_);
    events_.push_back("start");
    return startLocked();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    events_.push_back("stop");
    running_ = false;
    lastError_.clear();
  }
  Status Restart(std::stop_token stop) override {
    std::lock_guard lock(mu_);
    events_.push_back("restart");
    running_ = false;
    lastError_.clear();
    if (stop.stop_requested()) return Fail("frpc 重启已取消");
    return startLocked();
  }
  Status Reload(std::stop_token stop, bool* refused) override {
    std::unique_lock lock(mu_);
    events_.push_back("reload");
    ++reloadsEntered_;
    cv_.notify_all();
    cv_.wait(lock, stop, [this] { return !script_.holdReloads; });
    if (stop.stop_requested()) return Fail("frpc 热重载失败: context canceled");
    if (script_.refuseReloads) {
      if (refused) *refused = true;
      return Fail("frpc 拒绝了新配置: proxy [p9] already exists");
    }
    if (script_.reloadError) return Fail(*script_.reloadError);
    return {};
  }
  Result<std::vector<protocol::ProxyStatus>> ProxyStatus(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++statusCalls_;
    cv_.wait(lock, stop, [this] { return !script_.holdStatus; });
    if (stop.stop_requested()) return Fail("context canceled");
    if (!running_) return Fail("connection refused");
    return script_.status;
  }
  bool Running() const override {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::string LastError() const override {
    std::lock_guard lock(mu_);
    return lastError_;
  }
  std::uint64_t Exits() const override {
    std::lock_guard lock(mu_);
    return exits_;
  }
  std::uint64_t WaitExit(std::uint64_t seen, std::stop_token stop, SteadyClock::time_point until) override {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, until, [&] { return exits_ != seen; });
    return exits_;
  }
  std::vector<std::string> Logs() const override {
    std::lock_guard lock(mu_);
    return logs_;
  }
  Result<std::string> Version() override {
    std::lock_guard lock(mu_);
    ++versionCalls_;
    return script_.version;
  }
  std::string Program() const override {
    std::lock_guard lock(mu_);
    return program_;
  }

 private:
  Status startLocked() {
    if (running_) return {};
    startedPrograms_.push_back(program_);
    if (!script_.startFailures.empty()) {
      lastError_ = script_.startFailures.front();
      script_.startFailures.erase(script_.startFailures.begin());
      return Fail("启动 frpc 失败: " + lastError_);
    }
    running_ = true;
    lastError_.clear();
    return {};
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Script script_;
  std::vector<std::string> events_;
  std::vector<std::string> startedPrograms_;
  std::vector<std::string> logs_;
  std::string program_ = "frpc";
  std::string lastError_;
  bool running_ = false;
  std::uint64_t exits_ = 0;
  int reloadsEntered_ = 0, statusCalls_ = 0, versionCalls_ = 0;
};

// The management server, one "site" per server URL. A configuration request
// for the version the site has is held, as the real server's long poll is,
// until the site publishes another configuration, Answer() ends it as
// unchanged, or the caller stops.
class FakeServer final : public ManagementServer {
 public:
  struct Site {
    std::string clientId = "c-1", clientKey = "k-1";
    std::shared_ptr<const protocol::ClientConfigResponse> published;
    std::optional<std::string> authError;   // authentications fail with this text
    std::optional<std::string> fetchError;  // configuration requests fail with this text
    bool holdRequests = true;               // false: "unchanged" at once
    std::int64_t tokenLifetime = 3600;      // seconds
    std::uint64_t unchangedSent = 0;        // bumped by Answer(): held requests end unchanged
  };
  struct Request {
    std::string kind;  // "auth" or "config"
    std::string url, clientId, token;
    std::int64_t version = 0;
    SteadyClock::time_point at;
  };

  template <class F>
  void Edit(const std::string& url, F f) {
    {
      std::lock_guard lock(mu_);
      f(sites_[url]);
    }
    cv_.notify_all();
  }
  void Publish(const std::string& url, protocol::ClientConfigResponse rec) {
    auto p = std::make_shared<const protocol::ClientConfigResponse>(std::move(rec));
    Edit(url, [&](Site& s) { s.published = p; });
  }
  // Ends the requests held now as "unchanged".
  void Answer(const std::string& url) {
    Edit(url, [](Site& s) { ++s.unchangedSent; });
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Request> Requests(const std::string& kind, const std::string& url = "") const {
    std::vector<Request> out;
    for (auto& r : Requests())
      if (r.kind == kind && (url.empty() || r.url == url)) out.push_back(r);
    return out;
  }
  int Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

  Result<AuthAnswer> Authenticate(const std::string& serverUrl, const std::string& clientId,
                                  const std::string& clientKey, std::stop_token) override {
    std::lock_guard lock(mu_);
    requests_.push_back({"auth", serverUrl, clientId, "", 0, SteadyClock::now()});
    Site& s = sites_[serverUrl];
    if (s.authError) return Fail(*s.authError);
    if (clientId != s.clientId || clientKey != s.clientKey) return Fail("服务端返回 401");
    AuthAnswer a;
    a.response.Token = "token-" + std::to_string(++tokens_);
    a.response.ExpiresAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        s.tokenLifetime;
    tokenOwner_[a.response.Token] = serverUrl;
    return a;
  }

  Result<FetchResult> Fetch(const std::string& serverUrl, const std::string& token, std::int64_t version,
                            std::stop_token stop) override {
    std::unique_lock lock(mu_);
    requests_.push_back({"config", serverUrl, "", token, version, SteadyClock::now()});
    Site& s = sites_[serverUrl];
    if (s.fetchError) return Fail(*s.fetchError);
    if (tokenOwner_[token] != serverUrl) return Fail("服务端返回 401");
    auto newer = [&] { return s.published && s.published->Version != version; };
    if (!newer() && s.holdRequests) {
      const auto unchanged = s.unchangedSent;
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return newer() || s.unchangedSent != unchanged || s.fetchError; });
      --held_;
      if (stop.stop_requested()) return Fail("context canceled");
      if (s.fetchError) return Fail(*s.fetchError);
    }
    if (newer()) return FetchResult(s.published);
    return FetchResult(Unchanged{});
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Site> sites_;
  std::map<std::string, std::string> tokenOwner_;
  std::vector<Request> requests_;
  std::uint64_t tokens_ = 0;
  int held_ = 0;
};

}  // namespace zarn::agent::testing
