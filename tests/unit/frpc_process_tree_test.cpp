// Stopping frpc ends what frpc started too: a child of frpc that inherited its
// output pipes would otherwise keep them open, and the output readers (and with
// them Stop and the program's exit) would wait for it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frpc/manager.hpp"
#include "frpc_fixture.hpp"

namespace zarn::frpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarn::testing::FrpcFiles;
using zarn::testing::kFakeFrpc;
using zarn::testing::KillProcess;
using zarn::testing::ProcessAlive;
using zarn::testing::ReadFile;
using zarn::testing::WaitUntil;

TEST(FrpcProcessTree, StopEndsAChildHoldingTheOutputPipes) {
  FrpcFiles files;
  const std::string pidFile = (files.Dir() / "holder.pid").string();
  files.Write({{"FAKE_FRPC_SPAWN_CHILD", pidFile}});
  // The real waits: 2 s for frpc to end and its output to drain, then 1 s after the kill.
  auto m = std::make_unique<Manager>(files.Settings());
  ASSERT_TRUE(m->Start());

  long long holder = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string text = ReadFile(pidFile);
        if (text.empty() || text.back() != '\n') return false;
        holder = std::stoll(text);
        return true;
      },
      10s));
  ASSERT_GT(holder, 0) << "the stand-in could not start its child";
  ASSERT_TRUE(ProcessAlive(holder));

  const auto t0 = Clock::now();
  m->Stop();
  const auto stopTook = Clock::now() - t0;
  // Within the first wait: frpc ended and both streams reached their end.
  EXPECT_LT(stopTook, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()
                              << " ms";
  EXPECT_FALSE(m->Running());
  const bool holderGone = WaitUntil([&] { return !ProcessAlive(holder); }, 2s);
  EXPECT_TRUE(holderGone) << "the child of frpc outlived Stop";
  if (!holderGone) KillProcess(holder);  // so that the rest of the test does not hang

  // The exit waits for every output reader: prompt once nothing holds the pipes.
  const auto t1 = Clock::now();
  m.reset();
  EXPECT_LT(Clock::now() - t1, 1s);
}

// Waits for the stand-in to write the id of the child it started into file.
long long HolderId(const std::string& file) {
  long long pid = 0;
  WaitUntil(
      [&] {
        const std::string text = ReadFile(file);
        if (text.empty() || text.back() != '\n') return false;
        pid = std::stoll(text);
        return true;
      },
      10s);
  return pid;
}

// A process frpc started may hold frpc's output pipes after frpc has ended: one
// left in frpc's process group once frpc ended by itself (nothing signals that
// group any more), or one in a session of its own (POSIX), out of reach of the
// group's signals altogether. The end of frpc must be seen all the same, and
// Stop and the destructor must return, within the drain time rather than the
// holder's life. On Windows whatever frpc started is in its job, which is ended
// with it.
TEST(FrpcProcessTree, AChildHoldingThePipesHoldsNothingUp) {
  struct Case {
    const char* name;
    const char* knob;
    bool endsByItself;
    bool holderEndsWithFrpc;
  };
#ifdef _WIN32
  const bool kInJobEndsWithFrpc = true;
#else
  const bool kInJobEndsWithFrpc = false;
#endif
  const Case cases[] = {
      {"a child in frpc's group or job, frpc ends by itself", "FAKE_FRPC_SPAWN_CHILD", true,
       kInJobEndsWithFrpc},
#ifndef _WIN32
      {"a child in a session of its own, frpc ends by itself", "FAKE_FRPC_SPAWN_ESCAPED_CHILD", true, false},
      {"a child in a session of its own, frpc is stopped", "FAKE_FRPC_SPAWN_ESCAPED_CHILD", false, false},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrpcFiles files;
    const std::string pidFile = (files.Dir() / "holder.pid").string();
    std::map<std::string, std::string> knobs{{c.knob, pidFile}};
    if (c.endsByItself) knobs["FAKE_FRPC_EXIT_CODE"] = "3";
    files.Write(knobs);
    Timing timing;
    timing.termWait = 4s;
    timing.killWait = 1s;
    timing.outputDrainWait = 200ms;
    timing.startWait = 0ms;  // frpc may end at once here
    auto m = std::make_unique<Manager>(files.Settings(timing));
    ASSERT_TRUE(m->Start());
    const long long holder = HolderId(pidFile);
    ASSERT_GT(holder, 0) << "the stand-in could not start its child";

    // Should the manager wait for the holder, the holder is ended well after
    // every limit below, so that the test fails instead of hanging.
    std::jthread watchdog([holder, limit = 3 * (timing.termWait + timing.killWait)](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested())
        KillProcess(holder);
    });

    if (c.endsByItself) {
      EXPECT_TRUE(WaitUntil([&] { return !m->Running(); }, timing.termWait)) << "the end of frpc went unseen";
      EXPECT_TRUE(m->LastError().starts_with("exit status 3")) << m->LastError();
    } else {
      const auto t0 = Clock::now();
      m->Stop();
      // frpc ends at the first request; the wait is the drain time, not the
      // termination and kill waits that a never-seen end would run out.
      EXPECT_LT(Clock::now() - t0, timing.termWait);
      EXPECT_FALSE(m->Running());
    }
    const auto t1 = Clock::now();
    m.reset();
    EXPECT_LT(Clock::now() - t1, timing.termWait) << "the destructor waited for the holder";
    if (c.holderEndsWithFrpc) {
      EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(holder); }, 2s)) << "the holder outlived frpc's job";
    } else {
      EXPECT_TRUE(ProcessAlive(holder)) << "the holder ended early: the case shows nothing";
    }
    KillProcess(holder);
  }
}

}  // namespace
}  // namespace zarn::frpc
