#include "core/error.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(Error, WrapKeepsCauseReachable) {
  Error cause("exec: \"frpc\": executable file not found in $PATH");
  Error e = Error::Wrap("启动 frpc 失败", cause);
  EXPECT_EQ(e.Message(), "启动 frpc 失败: exec: \"frpc\": executable file not found in $PATH");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), cause.Message());
  Error outer = Error::Wrap("outer", e);
  EXPECT_EQ(outer.Root().Message(), cause.Message());
  EXPECT_EQ(cause.Cause(), nullptr);
}

}  // namespace
}  // namespace zarn
