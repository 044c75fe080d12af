// `frpc -v` run as a child: what ReadVersion makes of its answer, and how a
// program that never ends is cut off by the limit or by a stop.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "frpc/manager.hpp"
#include "kit.hpp"

namespace zarn::frpc {
namespace {

using namespace std::chrono_literals;
using zarn::testing::Sandbox;

std::string script(const Sandbox& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.File(name);
  zarn::testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

TEST(FrpcVersionRead, FirstLineOfStandardOutput) {
  Sandbox dir{"frpc-version"};
  const struct {
    std::string body;
    std::string want;  // the version, or a part of the error
    bool ok;
  } cases[] = {
      {"echo 'warning: ignored' >&2; printf 'v0.61.0 \\t\\r\\nsecond line\\n'", "v0.61.0", true},
      {"echo 'only on stderr' >&2", "frpc -v 没有输出版本号", false},
      {"echo 0.70.1; exit 3", "exit status 3", false},
  };
  for (const auto& c : cases) {
    auto v = ReadVersion(script(dir, "frpc", c.body));
    ASSERT_EQ(v.has_value(), c.ok) << c.body << ": " << (v ? *v : v.error().Message());
    EXPECT_NE((v ? *v : v.error().Message()).find(c.want), std::string::npos)
        << c.body << ": " << (v ? *v : v.error().Message());
    if (v) {
      EXPECT_EQ(*v, c.want);
    }
  }
}

// A program that never ends is killed at the limit (and said to have timed
// out) or as soon as a stop is requested (and not); either way the call
// returns long before the program would have ended by itself.
TEST(FrpcVersionRun, LimitAndStopEndAProgramThatHangs) {
  Sandbox dir{"frpc-version"};
  const std::string hangs = script(dir, "hangs", "echo started; exec sleep 60");

  auto t0 = std::chrono::steady_clock::now();
  auto timed = RunVersion(hangs, 300ms);
  ASSERT_TRUE(timed) << timed.error().Message();
  EXPECT_TRUE(timed->timedOut);
  EXPECT_FALSE(timed->exit);
  EXPECT_EQ(timed->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  std::stop_source stop;
  t0 = std::chrono::steady_clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto stopped = RunVersion(hangs, 120s, stop.get_token());
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_FALSE(stopped->timedOut);
  EXPECT_FALSE(stopped->exit);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  // Stopped before it begins: the program is ended at once.
  auto early = ReadVersion(hangs, 120s, stop.get_token());
  EXPECT_FALSE(early);
}

}  // namespace
}  // namespace zarn::frpc
