// Rendered configuration files must pass frpc's strict key rules, as the
// stand-in frpc checks them with "verify -c <file>".

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/render.hpp"
#include "kit.hpp"

namespace zarn::agent {
namespace {

using protocol::ClientConfigResponse;
using protocol::ProxyConfig;

struct VerifyResult {
  bool ok = false;
  std::string output;
};

VerifyResult verify(const std::string& text) {
  const zarn::testing::Sandbox dir("verify");
  const auto file = dir / "frpc.toml";
  const auto out = dir / "out.txt";
  std::ofstream(file, std::ios::binary) << text;
#ifdef _WIN32
  // cmd.exe: double quotes, and one more pair around the whole line (it drops the outer pair).
  const std::string cmd = std::string("\"\"") + FAKE_FRPC + "\" verify -c \"" + file.string() + "\" >\"" +
                          out.string() + "\" 2>&1\"";
#else
  const std::string cmd =
      std::string("'") + FAKE_FRPC + "' verify -c '" + file.string() + "' >'" + out.string() + "' 2>&1";
#endif
  VerifyResult r;
  r.ok = std::system(cmd.c_str()) == 0;
  r.output = zarn::testing::ReadFile(out);
  return r;
}

RenderInputs inputs() {
  RenderInputs in;
  in.clientKey = "key-{{1}}";
  in.proxyUrl = "http://proxy.local:3128";
  in.adminAddr = "127.0.0.1:7401";
  in.adminUser = "admin";
  in.adminPassword = "secret";
  return in;
}

ClientConfigResponse answer(std::vector<ProxyConfig> proxies) {
  ClientConfigResponse a;
  a.Version = 1;
  a.Frp = {"frp.example.com", 7000, "t0k", true};
  a.Client = {"c-1", "client one"};
  a.Proxies = std::move(proxies);
  return a;
}

TEST(RenderedFileVerify, TypicalAnswersAreAccepted) {
  ProxyConfig tcp{"ssh", "tcp", "127.0.0.1", 22, 6000, {}, "", {}, true, true, ""};
  ProxyConfig http{"web", "http",        "127.0.0.1", 8080, 0,  {"a.example.com"},
                   "app", {"/", "/api"}, false,       true, "x"};
  ProxyConfig https{"secure", "https", "127.0.0.1", 443, 0, {}, "s", {}, true, false, ""};
  ProxyConfig tcpmux{"mux", "tcpmux", "127.0.0.1", 8443, 0, {"m.example.com"}, "", {}, false, false, ""};
  struct Case {
    const char* name;
    std::vector<ProxyConfig> proxies;
  } cases[] = {
      {"no rules", {}},
      {"tcp with remotePort", {tcp}},
      {"http with customDomains and locations", {http}},
      {"https with subdomain", {https}},
      {"tcpmux, which needs its multiplexer", {tcpmux}},
      {"all four", {tcp, http, https, tcpmux}},
  };
  for (const auto& c : cases) {
    auto text = RenderFrpcConfig(inputs(), answer(c.proxies));
    ASSERT_TRUE(text) << c.name;
    auto r = verify(*text);
    EXPECT_TRUE(r.ok) << c.name << ": " << r.output << "\n" << *text;
  }
}

// The renderer passes values as they come; frpc refuses what does not fit the proxy type.
TEST(RenderedFileVerify, KeysOnTheWrongProxyTypeAreRefused) {
  ProxyConfig httpWithPort{"web", "http", "127.0.0.1", 80, 8080, {"a.example.com"}, "", {}, false, false, ""};
  auto text = RenderFrpcConfig(inputs(), answer({httpWithPort}));
  ASSERT_TRUE(text);
  auto r = verify(*text);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.output.find("remotePort"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace zarn::agent
