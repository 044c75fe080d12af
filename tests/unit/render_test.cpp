#include "agent/render.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <functional>

namespace zarn::agent {
namespace {

using protocol::ClientConfigResponse;
using protocol::ProxyConfig;

RenderInputs baseInputs() {
  RenderInputs in;
  in.clientKey = "key-1";
  in.adminAddr = "127.0.0.1:7401";
  in.adminUser = "admin";
  in.adminPassword = "pw";
  return in;
}

ClientConfigResponse baseAnswer() {
  ClientConfigResponse a;
  a.Version = 4;
  a.Frp.ServerAddr = "frp.example.com";
  a.Frp.ServerPort = 7000;
  a.Frp.Token = "t0k";
  a.Client.ClientID = "c-1";
  return a;
}

// The change function edits fresh copies of the base values, so one case cannot affect another.
struct GoldenCase {
  const char* name;
  std::function<void(RenderInputs&, ClientConfigResponse&)> change;
  const char* want;
};

// GoogleTest finds this by argument-dependent lookup; without it a parameter would be printed as
// raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.name;
}

// Keys stand in alphabetical order within a table, with plain values before subtables. An empty
// proxy list is therefore a plain proxies = [] on the first line, while a filled one becomes
// [[proxies]] blocks between metadatas and transport.
const GoldenCase kGolden[] = {
    {"NoRules", [](RenderInputs&, ClientConfigResponse&) {},
     R"(proxies = []
serverAddr = "frp.example.com"
serverPort = 7000
user = "c-1"

[auth]
  method = "token"
  token = "t0k"

[log]
  disablePrintColor = true
  level = "info"
  to = "console"

[metadatas]
  client_id = "c-1"
  client_key = "key-1"

[transport]
  [transport.tls]
    enable = false

[webServer]
  addr = "127.0.0.1"
  password = "pw"
  port = 7401
  user = "admin"
)"},
    {"ThreeRules",
     [](RenderInputs& in, ClientConfigResponse& a) {
       in.proxyUrl = "http://proxy.local:3128";
       // The port is taken from here, the host is not: the expected text has port 9000 but keeps
       // addr at 127.0.0.1.
       in.adminAddr = "0.0.0.0:9000";
       a.Frp.TLSEnable = true;
       a.Client.ClientID = "server-side-id";
       ProxyConfig ssh;
       ssh.Name = "ssh";
       ssh.Type = "tcp";
       ssh.LocalIP = "127.0.0.1";
       ssh.LocalPort = 22;
       ssh.RemotePort = 6000;
       ssh.UseEncryption = true;
       ssh.UseCompression = true;
       ProxyConfig web;
       web.Name = "web";
       web.Type = "http";
       web.LocalIP = "10.0.0.5";
       web.LocalPort = 8080;
       web.RemotePort = -1;
       web.CustomDomains = {"a.example.com", "b.example.com"};
       web.Subdomain = "app";
       web.Locations = {"/", "/api"};
       web.UseCompression = true;
       ProxyConfig tls;
       tls.Name = "secure";
       tls.Type = "https";
       tls.LocalIP = "127.0.0.1";
       tls.LocalPort = 443;
       tls.Subdomain = "s";
       tls.ExtraConfig = "bandwidthLimit = \"1MB\"";
       // The blocks keep the list's order; sorted by name, secure would come first.
       a.Proxies = {ssh, web, tls};
     },
     R"(serverAddr = "frp.example.com"
serverPort = 7000
user = "server-side-id"

[auth]
  method = "token"
  token = "t0k"

[log]
  disablePrintColor = true
  level = "info"
  to = "console"

[metadatas]
  client_id = "server-side-id"
  client_key = "key-1"

[[proxies]]
  localIP = "127.0.0.1"
  localPort = 22
  name = "ssh"
  remotePort = 6000
  type = "tcp"
  [proxies.transport]
    useCompression = true
    useEncryption = true

[[proxies]]
  customDomains = ["a.example.com", "b.example.com"]
  localIP = "10.0.0.5"
  localPort = 8080
  locations = ["/", "/api"]
  name = "web"
  subdomain = "app"
  type = "http"
  [proxies.transport]
    useCompression = true

[[proxies]]
  localIP = "127.0.0.1"
  localPort = 443
  name = "secure"
  subdomain = "s"
  type = "https"

[transport]
  proxyURL = "http://proxy.local:3128"
  [transport.tls]
    enable = true

[webServer]
  addr = "127.0.0.1"
  password = "pw"
  port = 9000
  user = "admin"
)"},
    {"EscapesChineseAndTemplateBraces",
     [](RenderInputs& in, ClientConfigResponse& a) {
       in.clientKey = "k{{.Envs.HOME}}";
       in.adminPassword = "p\"q\tr\ns\x01\x7f\b\f\r";
       in.adminAddr = "bad";
       // A zero port and an empty token are still written out, unlike the unset proxy URL, which
       // has no line.
       a.Frp.ServerPort = 0;
       a.Frp.Token = "";
       a.Client.ClientID = "客户端一";
       ProxyConfig p;
       p.Name = "网站 {{ env \"X\" }}";
       p.Type = "tcp";
       // The negative port goes through unchanged. LocalIP, left empty, is written as "", while
       // the unset RemotePort gives no line.
       p.LocalPort = -5;
       a.Proxies = {p};
     },
     R"(serverAddr = "frp.example.com"
serverPort = 0
user = "客户端一"

[auth]
  method = "token"
  token = ""

[log]
  disablePrintColor = true
  level = "info"
  to = "console"

[metadatas]
  client_id = "客户端一"
  client_key = "k\u007b\u007b.Envs.HOME}}"

[[proxies]]
  localIP = ""
  localPort = -5
  name = "网站 \u007b\u007b env \"X\" }}"
  type = "tcp"

[transport]
  [transport.tls]
    enable = false

[webServer]
  addr = "127.0.0.1"
  password = "p\"q\tr\ns\u0001\u007f\b\f\r"
  port = 7401
  user = "admin"
)"},
};

class RenderGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(RenderGolden, MatchesByteForByte) {
  RenderInputs in = baseInputs();
  ClientConfigResponse a = baseAnswer();
  GetParam().change(in, a);
  auto text = RenderFrpcConfig(in, a);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, GetParam().want);

  // An independent TOML reader must read the text, and the template-safe escape
  // must give back the very characters that were rendered.
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    FAIL() << e.description();
  }
  EXPECT_EQ(doc["metadatas"]["client_key"].value<std::string>(), in.clientKey);
  EXPECT_EQ(doc["webServer"]["password"].value<std::string>(), in.adminPassword);
  for (std::size_t i = 0; i < a.Proxies.size(); ++i) {
    EXPECT_EQ(doc["proxies"][i]["name"].value<std::string>(), a.Proxies[i].Name);
  }
  EXPECT_EQ(text->find("{{"), std::string::npos);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Render, RenderGolden, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Render, ExtraConfigHasNoEffect) {
  ClientConfigResponse a = baseAnswer();
  ProxyConfig p;
  p.Name = "x";
  p.Type = "tcp";
  a.Proxies = {p};
  auto plain = RenderFrpcConfig(baseInputs(), a);
  a.Proxies[0].ExtraConfig = "[[proxies]]\nname = \"injected\"\n";
  auto withExtra = RenderFrpcConfig(baseInputs(), a);
  ASSERT_TRUE(plain && withExtra);
  EXPECT_EQ(*plain, *withExtra);
}

TEST(Render, AdminPortFromAddress) {
  struct Case {
    const char* addr;
    std::int64_t port;
  } cases[] = {{"127.0.0.1:7401", 7401},  {"0.0.0.0:9000", 9000}, {"localhost", 7401},
               {"127.0.0.1:abc", 7401},   {"127.0.0.1:0", 7401},  {"127.0.0.1:-3", 7401},
               {"127.0.0.1:70000", 70000}};
  for (const auto& c : cases) {
    RenderInputs in = baseInputs();
    in.adminAddr = c.addr;
    auto text = RenderFrpcConfig(in, baseAnswer());
    ASSERT_TRUE(text);
    std::string want =
        "  addr = \"127.0.0.1\"\n  password = \"pw\"\n  port = " + std::to_string(c.port) + "\n";
    EXPECT_NE(text->find(want), std::string::npos) << c.addr << "\n" << *text;
  }
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* addr;
    const char* host;
    std::int64_t port;
  } cases[] = {
      {"127.0.0.1:7401", "127.0.0.1", 7401},
      {"0.0.0.0:9000", "0.0.0.0", 9000},
      {":8080", "", 8080},
      {"[::1]:9000", "::1", 9000},
      {"host:+42", "host", 42},
      {"host:70000", "host", 70000},
      {"host:0", "host", 7401},
      {"host:-1", "host", 7401},
      {"host:", "host", 7401},
      {"host:+-1", "host", 7401},
      {"host: 80", "host", 7401},
      {"host:99999999999999999999", "host", 7401},
      {"localhost", "127.0.0.1", 7401},
      {"", "127.0.0.1", 7401},
      {"::1:9000", "127.0.0.1", 7401},
      {"[::1]", "127.0.0.1", 7401},
      {"[::1]x:9000", "127.0.0.1", 7401},
      {"[::1:9000", "127.0.0.1", 7401},
      {"a]b:9000", "127.0.0.1", 7401},
      {"a[b:9000", "127.0.0.1", 7401},
  };
  for (const auto& c : cases) {
    HostPort hp = SplitHostPort(c.addr, 7401);
    EXPECT_EQ(hp.host, c.host) << c.addr;
    EXPECT_EQ(hp.port, c.port) << c.addr;
  }
}

// Every setting frpc reads only when it starts changes the common settings
// (a restart); the proxy list does not (a reload). Each change does change the
// rendered file.
TEST(RenderCommonSettings, DifferOnlyOutsideTheProxyList) {
  RenderInputs baseIn;
  baseIn.clientKey = "k";
  baseIn.adminAddr = "127.0.0.1:7401";
  baseIn.adminUser = "admin";
  baseIn.adminPassword = "pw";
  protocol::ClientConfigResponse baseAnswer;
  baseAnswer.Version = 1;
  baseAnswer.Frp = {"frp.example", 7000, "t", false};
  baseAnswer.Client.ClientID = "c-1";
  for (int i = 0; i < 2; ++i) {
    protocol::ProxyConfig p;
    p.Name = "p" + std::to_string(i);
    p.Type = "http";
    p.LocalPort = 80 + i;
    p.CustomDomains = {"[x].example"};
    baseAnswer.Proxies.push_back(p);
  }
  using Change = std::function<void(RenderInputs&, protocol::ClientConfigResponse&)>;
  const struct {
    const char* name;
    Change change;
    bool restart;
  } cases[] = {
      {"no rules", [](auto&, auto& a) { a.Proxies.clear(); }, false},
      {"another rule",
       [](auto&, auto& a) { a.Proxies.push_back(a.Proxies[0]), a.Proxies.back().Name = "p9"; }, false},
      {"a rule's port", [](auto&, auto& a) { a.Proxies[0].LocalPort = 8080; }, false},
      {"another version", [](auto&, auto& a) { a.Version = 2; }, false},
      {"frps address", [](auto&, auto& a) { a.Frp.ServerAddr = "other.example"; }, true},
      {"frps port", [](auto&, auto& a) { a.Frp.ServerPort = 7001; }, true},
      {"frps token", [](auto&, auto& a) { a.Frp.Token = "t2"; }, true},
      {"tls", [](auto&, auto& a) { a.Frp.TLSEnable = true; }, true},
      {"client id", [](auto&, auto& a) { a.Client.ClientID = "c-2"; }, true},
      {"client key", [](auto& in, auto&) { in.clientKey = "k2"; }, true},
      {"proxy URL", [](auto& in, auto&) { in.proxyUrl = "http://proxy:3128"; }, true},
      {"admin port", [](auto& in, auto&) { in.adminAddr = "127.0.0.1:7402"; }, true},
      {"admin user", [](auto& in, auto&) { in.adminUser = "root"; }, true},
      {"admin password", [](auto& in, auto&) { in.adminPassword = "pw2"; }, true},
  };
  const CommonSettings base = CommonSettingsOf(baseIn, baseAnswer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderInputs in = baseIn;
    protocol::ClientConfigResponse a = baseAnswer;
    c.change(in, a);
    EXPECT_EQ(CommonSettingsOf(in, a) != base, c.restart);
    if (c.name != std::string("another version")) {
      EXPECT_NE(RenderFrpcConfig(in, a).value(), RenderFrpcConfig(baseIn, baseAnswer).value());
    }
  }
}

}  // namespace
}  // namespace zarn::agent
