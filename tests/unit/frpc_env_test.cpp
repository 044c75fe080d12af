#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frpc/manager.hpp"

namespace zarn::frpc {
namespace {

TEST(CleanEnv, DropsOnlyTheProxyVariables) {
  const std::vector<std::string> in = {
      "PATH=/usr/bin",
      "HTTP_PROXY=http://p:1",
      "http_proxy=http://p:2",
      "HTTPS_PROXY=http://p:3",
      "Https_Proxy=x",
      "all_proxy=socks5://p",
      "ALL_PROXY=y",
      "NO_PROXY=localhost",
      "no_proxy=127.0.0.1",
      "HTTP_PROXY_X=keep",
      "=C:=C:\\",
      "HTTP_PROXY",
      "EMPTY=",
      "X=HTTP_PROXY=1",
  };
  const std::vector<std::string> want = {
      "PATH=/usr/bin", "NO_PROXY=localhost", "no_proxy=127.0.0.1", "HTTP_PROXY_X=keep", "=C:=C:\\",
      "EMPTY=",        "X=HTTP_PROXY=1",
  };
  EXPECT_EQ(CleanEnv(in), want);
  EXPECT_TRUE(CleanEnv({}).empty());
}

TEST(DirOf, FolderPartOfAPath) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"frpc.log", "."},
      {"/frpc.log", "."},
      {"\\frpc.log", "."},
      {"logs/sub/x.log", "logs/sub"},
      {"data\\zarn.log.frpc", "data"},
      {"C:\\zarn\\data/x.log", "C:\\zarn\\data"},
      {"/var/log/zarn/x.log", "/var/log/zarn"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(DirOf(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace zarn::frpc
