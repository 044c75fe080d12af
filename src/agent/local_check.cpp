#include "agent/local_check.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "agent/agent.hpp"
#include "platform/tcp_probe.hpp"
#include "runtime/threads.hpp"

namespace zarn::agent {

namespace {

constexpr std::array<std::string_view, 6> kCheckedTypes = {"tcp", "http", "https", "stcp", "xtcp", "tcpmux"};

}  // namespace

bool LocalCheckable(std::string_view type) {
  for (std::string_view t : kCheckedTypes) {
    if (t == type) return true;
  }
  return false;
}

std::vector<LocalTarget> LocalTargets(const protocol::ClientConfigResponse& cfg) {
  std::vector<LocalTarget> out;
  out.reserve(cfg.Proxies.size());
  for (const auto& p : cfg.Proxies) {
    if (!LocalCheckable(p.Type) || p.LocalPort < 1 || p.LocalPort > 65535) continue;
    LocalTarget t;
    t.name = p.Name;
    t.local = p.LocalIP + ":" + std::to_string(p.LocalPort);
    t.host = p.LocalIP.empty() ? "127.0.0.1" : p.LocalIP;
    t.port = static_cast<std::uint16_t>(p.LocalPort);
    out.push_back(std::move(t));
  }
  return out;
}

LocalChecker::LocalChecker(LocalCheckTimings timings) : timings_(timings) {}

LocalChecker::~LocalChecker() {
  Stop();
}

Status LocalChecker::Start(std::function<void()> afterPeriod) {
  std::lock_guard lock(mu_);
  if (running_) return {};
  afterPeriod_ = std::move(afterPeriod);
  auto t = threads::Start("local-check", [this](std::stop_token stop) { loop(stop); });
  if (!t) return Fail(t.error());
  running_ = true;
  thread_ = std::move(*t);
  return {};
}

void LocalChecker::Stop() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void LocalChecker::cutRoundShort() {
  roundStop_.request_stop();
}

void LocalChecker::SetTargets(std::vector<LocalTarget> targets) {
  std::lock_guard lock(mu_);
  std::unordered_map<std::string, Fact> kept;
  for (const LocalTarget& t : targets) {
    auto it = results_.find(t.name);
    if (it != results_.end() && it->second.local == t.local) kept.insert(results_.extract(it));
  }
  results_ = std::move(kept);
  targets_ = std::make_shared<const std::vector<LocalTarget>>(std::move(targets));
  ++targetsGen_;
  ++asked_;
  cutRoundShort();
  wake_.notify_all();
}

void LocalChecker::Clear() {
  std::lock_guard lock(mu_);
  results_.clear();
  targets_ = std::make_shared<const std::vector<LocalTarget>>();
  ++targetsGen_;
  cutRoundShort();
}

bool LocalChecker::CheckNow(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!running_ || targets_->empty()) return false;
  const std::uint64_t want = ++asked_;
  wake_.notify_all();
  return roundEnded_.wait_for(lock, wait, [&] { return ended_ >= want || !running_; }) && ended_ >= want;
}

void LocalChecker::Fill(std::vector<ProxyView>& views) const {
  std::lock_guard lock(mu_);
  if (results_.empty()) return;
  for (ProxyView& v : views) {
    auto it = results_.find(v.Name);
    if (it == results_.end() || it->second.local != v.Local) continue;
    v.LocalOk = it->second.ok;
    v.LocalCheckedAt = it->second.checkedAt;
  }
}

void LocalChecker::loop(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  struct Ended {
    LocalChecker& c;
    std::unique_lock<std::mutex>& lock;
    ~Ended() {
      if (!lock.owns_lock()) lock.lock();
      c.running_ = false;
      c.roundEnded_.notify_all();
    }
  } ended{*this, lock};
  std::optional<Steady::time_point> lastBegin;
  while (!stop.stop_requested()) {
    const auto asked = [&] { return asked_ != started_; };
    if (!asked()) {
      if (targets_->empty() || !lastBegin) {
        wake_.wait(lock, stop, asked);
        continue;
      }
      if (Steady::now() < *lastBegin + timings_.period) {
        wake_.wait_until(lock, stop, *lastBegin + timings_.period, asked);
        continue;
      }
    }
    const bool periodic = !asked();
    started_ = asked_;
    const std::uint64_t serves = started_;
    lastBegin = Steady::now();
    const auto targets = targets_;
    const std::uint64_t gen = targetsGen_;
    roundStop_ = std::stop_source();
    std::stop_source round = roundStop_;
    lock.unlock();

    {
      std::stop_callback onStop(stop, [&round] { round.request_stop(); });
      std::vector<platform::TcpTarget> dial;
      dial.reserve(targets->size());
      for (const LocalTarget& t : *targets) dial.push_back({t.host, t.port});
      platform::ProbeTcp(dial, timings_.parallel, timings_.limit, round.get_token(),
                         [&](std::size_t i, bool ok) {
                           std::string at = FormatRfc3339Local(std::chrono::system_clock::now());
                           std::lock_guard update(mu_);
                           if (gen != targetsGen_) return;
                           const LocalTarget& t = (*targets)[i];
                           results_[t.name] = Fact{t.local, ok, std::move(at)};
                         });
    }
    const bool cut = round.stop_requested();
    lock.lock();
    if (cut) continue;
    if (serves > ended_) ended_ = serves;
    roundEnded_.notify_all();
    if (periodic && afterPeriod_) {
      lock.unlock();
      afterPeriod_();
      lock.lock();
    }
  }
}

}  // namespace zarn::agent
