#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "low_memory_child_posix.hpp"

namespace zarn::platform {
namespace {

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
      auto watch = SignalWatch::Start(run);
      ASSERT_TRUE(watch.has_value()) << watch.error().Message();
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
  { ASSERT_TRUE(SignalWatch::Start(run).has_value()); }
  EXPECT_FALSE(run.stop_requested());
  EXPECT_FALSE(pending(SIGTERM));
}

// A watch whose thread cannot be started is an error to report, not the end
// of the process.
TEST(SignalWatch, ThreadThatCannotStartIsAnError) {
  const int code = zarn::testing::InLowMemoryChild([] {
    std::stop_source run;
    auto watch = SignalWatch::Start(run);
    if (watch) return 1;  // the thread started after all
    return watch.error().Message().starts_with("启动信号监听线程失败: ") ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zarn::platform
