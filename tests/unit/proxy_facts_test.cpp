// The plain reasons beside frpc's texts, which one leads a row, and when each
// proxy's status last changed.

#include "agent/proxy_facts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent.hpp"

namespace zarn::agent {
namespace {

TEST(PlainReason, KnownTextsOfFrpsAndFrpc) {
  const struct {
    const char *text, *reason;
  } cases[] = {
      {"port not allowed", "服务端不允许使用此远端端口"},
      {"port already used", "远端端口已被占用"},
      {"port unavailable", "远端端口已被占用"},
      {"proxy name [web] is duplicated", "代理名称重复"},
      {"invalid argument: proxy name [tcp1] is duplicated", "代理名称重复"},
      {"proxy [cli.web] already exists", "代理名称重复"},
      {"router config conflict", "域名或路径与其他代理冲突"},
      {"login to the server failed: token in login doesn't match token from configuration. With "
       "loginFailExit "
       "enabled, no additional retries will be attempted",
       "frp 服务端拒绝了令牌"},
      {"login to the server failed: dial tcp 127.0.0.1:27999: connect: connection refused. With "
       "loginFailExit "
       "enabled, no additional retries will be attempted",
       "无法连接 frp 服务端"},
      {"listen tcp 127.0.0.1:27400: bind: address already in use", "frpc 本地管理端口已被占用"},
      {"new proxy [web] error", "frp 服务端拒绝了此代理"},
      {"", ""},
      {"something frp says that we do not know", ""},
      {"Port Not Allowed", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainReason(c.text), c.reason) << c.text;
}

TEST(ProxyReason, RefusalFirstThenTheLocalService) {
  ProxyView v;
  v.Local = "127.0.0.1:8080";
  EXPECT_EQ(ProxyReason(v), "");
  v.LocalOk = true;
  EXPECT_EQ(ProxyReason(v), "");
  v.LocalOk = false;
  EXPECT_EQ(ProxyReason(v), "本地服务无法连接 (127.0.0.1:8080)");
  v.Local = ":8080";  // no IP configured: frpc dials its default
  EXPECT_EQ(ProxyReason(v), "本地服务无法连接 (127.0.0.1:8080)");
  v.Error = "port not allowed";
  EXPECT_EQ(ProxyReason(v), "服务端不允许使用此远端端口");
  v.Error = "an unknown refusal";
  EXPECT_EQ(ProxyReason(v), "") << "shown as frpc's text alone";
}

TEST(StatusChanges, TimeOfTheLastChangeAsSeen) {
  using namespace std::chrono_literals;
  StatusChanges changes;
  const auto t0 = std::chrono::system_clock::now();
  const auto at = [](auto t) { return FormatRfc3339Local(t); };
  auto views = [](std::vector<std::pair<std::string, std::string>> rows) {
    std::vector<ProxyView> out;
    for (auto& [name, status] : rows) {
      ProxyView v;
      v.Name = name, v.Status = status;
      out.push_back(v);
    }
    return out;
  };
  auto since = [](const std::vector<ProxyView>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.StatusChangedAt);
    return out;
  };

  auto v = views({{"a", "wait start"}, {"b", "running"}});
  changes.Observe(v, t0);
  EXPECT_EQ(since(v), (std::vector<std::string>{at(t0), at(t0)})) << "first sight";

  v = views({{"a", "running"}, {"b", "running"}});
  changes.Observe(v, t0 + 5s);
  EXPECT_EQ(since(v), (std::vector<std::string>{at(t0 + 5s), at(t0)}));

  // A slower snapshot that read frpc before the last one changes nothing.
  v = views({{"a", "wait start"}, {"b", "running"}});
  changes.Observe(v, t0 + 3s);
  EXPECT_EQ(since(v), (std::vector<std::string>{at(t0 + 5s), at(t0)}));

  // b leaves the configuration and comes back: a new first sight.
  v = views({{"a", "running"}});
  changes.Observe(v, t0 + 10s);
  v = views({{"a", "running"}, {"b", "running"}});
  changes.Observe(v, t0 + 20s);
  EXPECT_EQ(since(v), (std::vector<std::string>{at(t0 + 5s), at(t0 + 20s)}));
}

}  // namespace
}  // namespace zarn::agent
