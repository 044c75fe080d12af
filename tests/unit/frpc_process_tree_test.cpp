// Stopping frpc ends what frpc started too: a child of frpc that inherited its
// output pipes would otherwise keep them open, and the output readers (and with
// them Stop and the program's exit) would wait for it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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
  ASSERT_TRUE(m->Stop());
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

}  // namespace
}  // namespace zarn::frpc
