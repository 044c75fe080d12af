#include "service/service.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "core/ascii.hpp"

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

bool Handler::RunGoing() const {
  std::lock_guard lk(mu_);
  return started_ && !result_.has_value();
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

  {
    std::lock_guard lk(mu_);
    started_ = true;
  }
  status.SetStatus(statusOf(kRunning, kAcceptStop | kAcceptShutdown));

  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [this] { return result_.has_value() || !requests_.empty(); });
    if (result_) return {result_->has_value() ? 0u : 1u};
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
  return {0};
}

ServiceStatus FinalStatus(const ExecuteResult& result) {
  ServiceStatus s = statusOf(kStopped);
  s.win32ExitCode = result.exitCode;
  return s;
}

bool ParentIsServiceManager(std::span<const ProcessEntry> processes, std::uint32_t self) {
  auto find = [&](std::uint32_t pid) -> const ProcessEntry* {
    for (const auto& p : processes)
      if (p.pid == pid) return &p;
    return nullptr;
  };
  const ProcessEntry* me = find(self);
  // Pid 0 is the idle process, the parent recorded for orphans of the system.
  if (me == nullptr || me->parentPid == 0 || me->parentPid == self) return false;
  const ProcessEntry* parent = find(me->parentPid);
  if (parent == nullptr) return false;
  static constexpr std::string_view kManager = "services.exe";
  const std::string& name = parent->exeName;
  return ascii::EqualFold(name, kManager);
}

ServiceRun RunIfService(const std::string& name, RunFunction run) {
  return RunIfService(name, std::move(run), SystemDispatcher());
}

ServiceRun RunIfService(const std::string& name, RunFunction run, Dispatcher& dispatcher,
                        std::chrono::milliseconds stopWait) {
  auto isService = dispatcher.IsService();
  if (!isService || !*isService) return {};
  ServiceRun out;
  out.isService = true;
  out.handler = std::make_unique<Handler>(std::move(run), stopWait);
  out.status = dispatcher.Dispatch(name, *out.handler);
  return out;
}

}  // namespace zarn::service
