#include <pthread.h>
#include <signal.h>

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

SignalWatch::SignalWatch(std::stop_source stop) : impl_(std::make_unique<Impl>()) {
  impl_->stop = std::move(stop);
  // The signals must be blocked in this thread too, or sigwait would race
  // with their default action; the new thread inherits the mask.
  blockInThisThread();
  impl_->thread = std::jthread([impl = impl_.get()](std::stop_token self) {
    const sigset_t set = terminationSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (self.stop_requested()) return;  // woken by the destructor
      impl->stop.request_stop();          // the first one ends the run; later ones are absorbed
    }
  });
}

SignalWatch::~SignalWatch() {
  impl_->thread.request_stop();
  // Wake the waiting thread with a signal aimed at it alone.
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
  impl_->thread.join();
}

}  // namespace zarn::platform
