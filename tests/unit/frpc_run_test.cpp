// How a run of frpc is judged, on every platform: a start counts once frpc
// stays up, an end without our stop is frpc's own (with its reason), and our
// stop is no failure (on Windows a forced end reads exit status 1).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "frpc/manager.hpp"
#include "frpc_fixture.hpp"
#include "kit.hpp"

namespace zarn::frpc {
namespace {

using namespace std::chrono_literals;
using zarn::testing::FrpcFiles;
using zarn::testing::WaitUntil;

constexpr Timing kTiming{1000ms, 1000ms, 50ms};

TEST(FrpcRun, StartThatEndsAtOnceFailsWithFrpcsReason) {
  FrpcFiles files;
  files.loginFailExit = true;
  files.Write({{"FAKE_FRPC_FRPS_TOKEN", "another"}});
  Manager m(files.Settings(kTiming));
  auto r = m.Start();
  ASSERT_FALSE(r);
  const std::string why =
      "exit status 1: login to the server failed: token in login doesn't match token from configuration. "
      "With "
      "loginFailExit enabled, no additional retries will be attempted";
  EXPECT_EQ(r.error().Message(), "frpc 启动后随即退出 (" + why + ")");
  EXPECT_EQ(m.LastError(), why);
  EXPECT_FALSE(m.Running());
  EXPECT_EQ(m.Exits(), 0u);
}

TEST(FrpcRun, EndOfItsOwnIsCountedAndOurStopIsNoFailure) {
  FrpcFiles files;
  files.Write();
  Manager m(files.Settings(kTiming));
  ASSERT_TRUE(m.Start());
  files.SetKnobs({{"FAKE_FRPC_EXIT_NOW", "3"}});
  EXPECT_EQ(m.WaitExit(0, {}, std::chrono::steady_clock::now() + 10s), 1u);
  EXPECT_FALSE(m.Running());
  EXPECT_EQ(m.LastError(), "exit status 3: fake frpc: ending with exit code 3 (FAKE_FRPC_EXIT_NOW)");

  files.Write();
  ASSERT_TRUE(m.Start());
  EXPECT_EQ(m.LastError(), "");
  m.Stop();
  EXPECT_EQ(m.LastError(), "");
  ASSERT_TRUE(m.Restart());
  m.Stop();
  EXPECT_EQ(m.LastError(), "");
  EXPECT_EQ(m.Exits(), 1u);
}

}  // namespace
}  // namespace zarn::frpc
