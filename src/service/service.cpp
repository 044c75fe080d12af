#include "service/service.hpp"

#include <memory>
#include <utility>

namespace zarn::service {

namespace {

ServiceStatus statusOf(std::uint32_t state, std::uint32_t accepted = 0) {
  ServiceStatus s;
  s.state = state;
  s.acceptedControls = accepted;
  return s;
}

}  // namespace

Handler::Handler(RunFunction run, std::chrono::milliseconds stopWait)
    : run_(std::move(run)), stopWait_(stopWait) {}

Handler::~Handler() {
  cancel_.request_stop();
}

void Handler::Control(const ControlRequest& request) {
  {
    std::lock_guard lk(mu_);
    requests_.push_back(request);
  }
  cv_.notify_all();
}

bool Handler::RunDone() const {
  std::lock_guard lk(mu_);
  return result_.has_value();
}

ExecuteResult Handler::Execute(std::span<const std::string>, StatusSink& status) {
  status.SetStatus(statusOf(kStartPending));

  // The run context is fresh and tied to no signal; only a stop or shut-down
  // request ends it. The task posts into the one slot and finishes even when
  // nobody waits for its result any more.
  task_ = std::jthread([this, token = cancel_.get_token()] {
    Status r = run_(token);
    {
      std::lock_guard lk(mu_);
      result_ = std::move(r);
    }
    cv_.notify_all();
  });

  status.SetStatus(statusOf(kRunning, kAcceptStop | kAcceptShutdown));

  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [this] { return result_.has_value() || !requests_.empty(); });
    if (result_) {
      bool failed = !result_->has_value();
      lk.unlock();
      status.SetStatus(statusOf(kStopped));
      return {false, failed ? 1u : 0u};
    }
    ControlRequest req = requests_.front();
    requests_.pop_front();
    if (req.code == kControlStop || req.code == kControlShutdown) break;
    if (req.code == kControlInterrogate) {
      lk.unlock();
      status.SetStatus(req.currentStatus);
      lk.lock();
    }
    // Every other control is ignored.
  }

  lk.unlock();
  status.SetStatus(statusOf(kStopPending));
  cancel_.request_stop();
  lk.lock();
  cv_.wait_for(lk, stopWait_, [this] { return result_.has_value(); });
  lk.unlock();
  status.SetStatus(statusOf(kStopped));
  return {false, 0};
}

ServiceRun RunIfService(const std::string& name, RunFunction run) {
  return RunIfService(name, std::move(run), SystemDispatcher());
}

ServiceRun RunIfService(const std::string& name, RunFunction run, Dispatcher& dispatcher,
                        std::chrono::milliseconds stopWait) {
  auto isService = dispatcher.IsService();
  if (!isService || !*isService) return {};
  auto handler = std::make_unique<Handler>(std::move(run), stopWait);
  ServiceRun out{true, dispatcher.Dispatch(name, *handler)};
  if (!handler->RunDone()) {
    // A run still busy after the stop wait ends with the process, which ends
    // right after this returns; joining it here would hold that end up.
    (void)handler.release();
  }
  return out;
}

}  // namespace zarn::service
