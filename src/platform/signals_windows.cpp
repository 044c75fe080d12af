#include "platform/windows_api.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/signals.hpp"

namespace zarn::platform {

struct SignalWatch::Impl {
  std::stop_source stop;
};

namespace {

std::mutex gMu;
std::condition_variable gReleased;
SignalWatch::Impl* gActive = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  std::unique_lock lock(gMu);
  if (gActive == nullptr) return FALSE;  // no watch: the default action
  gActive->stop.request_stop();
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns: hold it until the
      // run has wound down and released the watch (the system's own time limit
      // still applies).
      gReleased.wait(lock, [] { return gActive == nullptr; });
      return TRUE;
    default:
      return TRUE;
  }
}

}  // namespace

void IgnoreBrokenPipe() {}
void BlockTerminationSignals() {}

SignalWatch::SignalWatch() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::stop_source stop) {
  std::unique_ptr<SignalWatch> watch(new SignalWatch());
  watch->impl_->stop = std::move(stop);
  {
    std::lock_guard lock(gMu);
    gActive = watch->impl_.get();
  }
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    return Fail("SetConsoleCtrlHandler: " + SystemErrorText(static_cast<int>(::GetLastError())));
  }
  return watch;
}

SignalWatch::~SignalWatch() {
  // Release a handler waiting in onConsoleEvent before removing it: the system
  // holds its handler-list lock while a handler runs, and SetConsoleCtrlHandler
  // takes that lock, so removing first could wait forever on a handler that in
  // turn waits for this release. A signal arriving in between finds no watch
  // and gets the default action.
  {
    std::lock_guard lock(gMu);
    gActive = nullptr;
  }
  gReleased.notify_all();
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

}  // namespace zarn::platform
