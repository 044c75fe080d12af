#include <pthread.h>
#include <signal.h>

#include <string>
#include <system_error>
#include <thread>

#include "platform/signals.hpp"

namespace zarn::platform {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void blockInThisThread() {
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void IgnoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

void BlockTerminationSignals() {
  blockInThisThread();
}

struct SignalWatch::Impl {
  std::stop_source stop;
  std::jthread thread;  // last: joined before the rest goes away
};

SignalWatch::SignalWatch() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::stop_source stop) {
  std::unique_ptr<SignalWatch> watch(new SignalWatch());
  Impl* impl = watch->impl_.get();
  impl->stop = std::move(stop);
  // The signals must be blocked in this thread too, or sigwait would race
  // with their default action; the new thread inherits the mask.
  blockInThisThread();
  try {
    impl->thread = std::jthread([impl](const std::stop_token& self) {
      const sigset_t set = terminationSet();
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (self.stop_requested()) return;  // woken by the destructor
        impl->stop.request_stop();          // the first one ends the run; later ones are absorbed
      }
    });
  } catch (const std::system_error& e) {
    return Fail(std::string("启动信号监听线程失败: ") + e.what());
  }
  return watch;
}

SignalWatch::~SignalWatch() {
  if (!impl_->thread.joinable()) return;  // never started
  impl_->thread.request_stop();
  // Wake the waiting thread with a signal aimed at it alone: SIGTERM is blocked
  // in it, so sigwait takes it and the thread sees the stop request.
  pthread_kill(impl_->thread.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  impl_->thread.join();
}

}  // namespace zarn::platform
