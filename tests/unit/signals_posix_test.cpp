/*
 * Sends real SIGTERM and SIGINT to the test process and checks that a live SignalWatch turns the
 * first into a stop request and takes the next. Each test calls BlockTerminationSignals before it
 * builds a watch. Signals arrive asynchronously, so effects are polled for about five seconds at
 * most.
 */
#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zarn::platform {
namespace {

// Sees only signals that are blocked and not yet taken, so a blocked signal that reads false after
// a kill has been consumed.
bool pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

template <class Pred>
bool waitFor(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SignalWatchConcurrency, FirstSignalStopsLaterOnesAbsorbed) {
  BlockTerminationSignals();
  for (int sig : {SIGTERM, SIGINT}) {
    std::stop_source run;
    {
      SignalWatch watch(run);
      EXPECT_FALSE(run.stop_requested());
      ::kill(::getpid(), sig);
      ASSERT_TRUE(waitFor([&] { return run.stop_requested(); }));
      // A second signal is taken by the watch too: the process lives on.
      ::kill(::getpid(), SIGINT);
      ASSERT_TRUE(waitFor([] { return !pending(SIGINT); }));
    }
  }
}

TEST(SignalWatchConcurrency, ReleasedWithoutSignal) {
  BlockTerminationSignals();
  std::stop_source run;
  { SignalWatch watch(run); }
  EXPECT_FALSE(run.stop_requested());
  EXPECT_FALSE(pending(SIGTERM));
}

}  // namespace
}  // namespace zarn::platform
