// The masking of secrets in the diagnostics report.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/render.hpp"
#include "diag/diag.hpp"
#include "panel_fake_agent.hpp"
#include "panel_running.hpp"

namespace zarn::diag {
namespace {

// `zarn-client diagnose` run by a user the panel refuses says why it could
// not read the running client, in the panel's words.
TEST(DiagFromPanel, RefusedUserGetsThePanelsReason) {
  panel::testing::FakeAgent agent;
  panel::testing::RunningPanel running(agent, [](panel::App& app) {
    app.IdentifyPeersWith([](const platform::TcpEndpoint&, const platform::TcpEndpoint&) {
      platform::PeerIdentity stranger;
#ifdef _WIN32
      stranger.sid = "S-1-5-21-1111111111-2222222222-3333333333-1001";
#else
      stranger.uid = 4242424242u;
#endif
      return Result<platform::PeerIdentity>(stranger);
    });
  });
  ASSERT_NE(running.Port(), 0);
  config::Config cfg;
  cfg.PanelPort = running.Port();
  const AgentView v = FromPanel(cfg, Limits{}, {});
  EXPECT_FALSE(v.available);
  EXPECT_NE(v.source.find(": HTTP 403: 无权使用此面板"), std::string::npos) << v.source;
  EXPECT_EQ(agent.snapshots, 0);
}

// Secrets as frpc's file holds them, written by our own renderer: a "{" comes
// out as \u007b and a quote as \", and neither form may survive the mask.
TEST(DiagMask, FrpcFileFromTheRendererKeepsNoSecret) {
  const struct {
    const char* name;
    std::string token, clientKey, password;
  } cases[] = {
      {"plain", "frp-token-1", "client-key-1", "admin-pw-1"},
      {"quotes, backslashes and braces", "to\"k{{en}}\\1", "ke{y\"2", "p\\w\"3"},
      {"control characters", "tok\ten\n4",
       "key\x01"
       "5",
       "pw\x7f"
       "6"},
      {"Chinese", "令牌七", "密钥八", "密码九"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::RenderInputs in;
    in.clientKey = c.clientKey;
    in.adminAddr = "127.0.0.1:7401";
    in.adminUser = "admin";
    in.adminPassword = c.password;
    protocol::ClientConfigResponse answer;
    answer.Version = 3;
    answer.Frp.ServerAddr = "frp.example";
    answer.Frp.ServerPort = 7000;
    answer.Frp.Token = c.token;
    answer.Client.ClientID = "c-1";
    protocol::ProxyConfig p;
    p.Name = "ssh";
    p.Type = "tcp";
    p.LocalIP = "127.0.0.1";
    p.LocalPort = 22;
    answer.Proxies.push_back(p);
    const auto text = agent::RenderFrpcConfig(in, answer);
    ASSERT_TRUE(text) << text.error().Message();

    std::vector<std::string> found;
    const std::string masked = MaskFrpcFile(*text, found);
    EXPECT_EQ(found, (std::vector<std::string>{c.token, c.clientKey, c.password}));
    // Only the three values changed: every other line is as rendered.
    std::string expected = MaskSecrets(*text, found);
    EXPECT_EQ(masked, expected);
    EXPECT_NE(masked.find("  token = \"******\"\n"), std::string::npos) << masked;
    EXPECT_NE(masked.find("  client_key = \"******\"\n"), std::string::npos) << masked;
    EXPECT_NE(masked.find("  password = \"******\"\n"), std::string::npos) << masked;
    EXPECT_NE(masked.find("serverAddr = \"frp.example\"\n"), std::string::npos) << masked;
    EXPECT_NE(masked.find("  user = \"admin\"\n"), std::string::npos) << masked;
  }
}

TEST(DiagMask, SecretsAreMaskedWhereverTheyStand) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"each occurrence", "k=abc; again abc.", {"abc"}, "k=******; again ******."},
      {"the longer secret first",
       "xy-secret-long and xy-secret",
       {"xy-secret", "xy-secret-long"},
       "****** and ******"},
      {"written as TOML writes it", "key = \"a\\\"b\\u007bc\"", {"a\"b{c"}, "key = \"******\""},
      {"empty secrets mask nothing", "nothing to hide", {"", ""}, "nothing to hide"},
      {"a secret the mask is made of", "** x **", {"*"}, "************ x ************"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecrets(c.text, c.secrets), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zarn::diag
