// A management server's configuration answer, as the agent reads it and turns
// it into frpc's file: the decoder accepts or refuses any bytes; an accepted
// answer survives its JSON form; the rendered file parses as TOML, holds
// only the keys frpc is meant to get, carries every value unchanged (names,
// domains, tokens) and never contains "{{", which frpc's template pass would
// evaluate.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "agent/render.hpp"
#include "check.hpp"
#include "core/utf8.hpp"
#include "protocol/records.hpp"

namespace {

using zarn::fuzz::Show;
using zarn::protocol::ClientConfigResponse;
using zarn::protocol::ProxyConfig;

std::string g_text;  // the rendered file, for messages

// The answer's JSON form with every field, for reading it back.
std::string encode(const ClientConfigResponse& c) {
  using json = nlohmann::json;
  json proxies = json::array();
  for (const auto& p : c.Proxies) {
    proxies.push_back({{"name", p.Name},
                       {"type", p.Type},
                       {"local_ip", p.LocalIP},
                       {"local_port", p.LocalPort},
                       {"remote_port", p.RemotePort},
                       {"custom_domains", p.CustomDomains},
                       {"subdomain", p.Subdomain},
                       {"locations", p.Locations},
                       {"use_encryption", p.UseEncryption},
                       {"use_compression", p.UseCompression},
                       {"extra_config", p.ExtraConfig}});
  }
  json j = {{"version", c.Version},
            {"frp",
             {{"server_addr", c.Frp.ServerAddr},
              {"server_port", c.Frp.ServerPort},
              {"token", c.Frp.Token},
              {"tls_enable", c.Frp.TLSEnable}}},
            {"client", {{"client_id", c.Client.ClientID}, {"name", c.Client.Name}}},
            {"proxies", std::move(proxies)}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

#define RENDER_CHECK(cond, what) FUZZ_CHECK(cond, std::string(what) + "\nrendered:\n" + g_text)

void keysAre(const toml::table& t, std::set<std::string> want, std::string_view where) {
  std::set<std::string> got;
  for (const auto& [k, v] : t) got.insert(std::string(k.str()));
  std::string list;
  for (const auto& k : got) list += " " + k;
  RENDER_CHECK(got == want, "keys of " + std::string(where) + ":" + list);
}

const toml::table& table(const toml::node* n, std::string_view where) {
  RENDER_CHECK(n && n->is_table(), std::string(where) + " is not a table");
  return *n->as_table();
}

void str(const toml::table& t, std::string_view key, const std::string& want) {
  const auto* v = t.get_as<std::string>(key);
  RENDER_CHECK(v, std::string(key) + " is not a string");
  RENDER_CHECK(v->get() == want, std::string(key) + " reads " + Show(v->get()) + ", sent " + Show(want));
}

void integer(const toml::table& t, std::string_view key, std::int64_t want) {
  const auto* v = t.get_as<std::int64_t>(key);
  RENDER_CHECK(v && v->get() == want, std::string(key) + " is not " + std::to_string(want));
}

void boolean(const toml::table& t, std::string_view key, bool want) {
  const auto* v = t.get_as<bool>(key);
  RENDER_CHECK(v && v->get() == want, std::string(key) + " is not " + (want ? "true" : "false"));
}

void strings(const toml::table& t, std::string_view key, const std::vector<std::string>& want) {
  const auto* a = t.get_as<toml::array>(key);
  RENDER_CHECK(a && a->size() == want.size(),
               std::string(key) + " is not a list of " + std::to_string(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto* s = a->get_as<std::string>(i);
    RENDER_CHECK(s && s->get() == want[i],
                 std::string(key) + "[" + std::to_string(i) + "] differs from " + Show(want[i]));
  }
}

void checkProxy(const toml::table& t, const ProxyConfig& p) {
  std::set<std::string> keys = {"name", "type", "localIP", "localPort"};
  str(t, "name", p.Name);
  str(t, "type", p.Type);
  str(t, "localIP", p.LocalIP);
  integer(t, "localPort", p.LocalPort);
  if (p.RemotePort > 0) keys.insert("remotePort"), integer(t, "remotePort", p.RemotePort);
  if (!p.CustomDomains.empty()) keys.insert("customDomains"), strings(t, "customDomains", p.CustomDomains);
  if (!p.Subdomain.empty()) keys.insert("subdomain"), str(t, "subdomain", p.Subdomain);
  if (!p.Locations.empty()) keys.insert("locations"), strings(t, "locations", p.Locations);
  if (p.Type == "tcpmux") keys.insert("multiplexer"), str(t, "multiplexer", "httpconnect");
  if (p.UseEncryption || p.UseCompression) {
    keys.insert("transport");
    const auto& tr = table(t.get("transport"), "proxy transport");
    std::set<std::string> tk;
    if (p.UseEncryption) tk.insert("useEncryption"), boolean(tr, "useEncryption", true);
    if (p.UseCompression) tk.insert("useCompression"), boolean(tr, "useCompression", true);
    keysAre(tr, tk, "proxy transport");
  }
  keysAre(t, keys, "proxy " + Show(p.Name));
}

void checkRendered(const zarn::agent::RenderInputs& in, const ClientConfigResponse& a) {
  auto rendered = zarn::agent::RenderFrpcConfig(in, a);
  FUZZ_CHECK(rendered.has_value(), "render failed: " + rendered.error().Message());
  g_text = *rendered;
  RENDER_CHECK(g_text.find("{{") == std::string::npos, "\"{{\" in the file");

  toml::table root;
#if TOML_EXCEPTIONS
  try {
    root = toml::parse(g_text);
  } catch (const toml::parse_error& e) {
    RENDER_CHECK(false, "does not parse: " + std::string(e.description()));
  }
#else
  auto parsed = toml::parse(g_text);
  RENDER_CHECK(parsed, "does not parse: " + std::string(parsed.error().description()));
  root = std::move(parsed).table();
#endif

  keysAre(
      root,
      {"serverAddr", "serverPort", "user", "auth", "metadatas", "transport", "log", "webServer", "proxies"},
      "the file");
  str(root, "serverAddr", a.Frp.ServerAddr);
  integer(root, "serverPort", a.Frp.ServerPort);
  str(root, "user", a.Client.ClientID);

  const auto& auth = table(root.get("auth"), "auth");
  keysAre(auth, {"method", "token"}, "auth");
  str(auth, "method", "token");
  str(auth, "token", a.Frp.Token);

  const auto& meta = table(root.get("metadatas"), "metadatas");
  keysAre(meta, {"client_id", "client_key"}, "metadatas");
  str(meta, "client_id", a.Client.ClientID);
  str(meta, "client_key", in.clientKey);

  const auto& transport = table(root.get("transport"), "transport");
  keysAre(transport,
          in.proxyUrl.empty() ? std::set<std::string>{"tls"} : std::set<std::string>{"tls", "proxyURL"},
          "transport");
  if (!in.proxyUrl.empty()) str(transport, "proxyURL", in.proxyUrl);
  const auto& tls = table(transport.get("tls"), "transport.tls");
  keysAre(tls, {"enable"}, "transport.tls");
  boolean(tls, "enable", a.Frp.TLSEnable);

  const auto& log = table(root.get("log"), "log");
  keysAre(log, {"to", "level", "disablePrintColor"}, "log");
  str(log, "to", "console");
  boolean(log, "disablePrintColor", true);

  const auto& web = table(root.get("webServer"), "webServer");
  keysAre(web, {"addr", "port", "user", "password"}, "webServer");
  str(web, "user", in.adminUser);
  str(web, "password", in.adminPassword);

  // No proxies renders as an empty list, any others as tables in the order sent.
  const auto* proxies = root.get_as<toml::array>("proxies");
  RENDER_CHECK(proxies && proxies->size() == a.Proxies.size(), "proxy count");
  for (std::size_t i = 0; i < a.Proxies.size(); ++i) {
    checkProxy(table(proxies->get(i), "proxy " + std::to_string(i)), a.Proxies[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = zarn::protocol::ParseConfigAnswer(text);
  if (!answer) {
    // A refusal quotes at most an excerpt of the answer: it is shown and logged at every pass.
    const std::string& msg = answer.error().Message();
    FUZZ_CHECK(msg.size() <= zarn::utf8::kMaxTextBytes,
               "error text of " + std::to_string(msg.size()) + " bytes: " + Show(msg));
    return 0;
  }
  if (!answer->has_value()) return 0;
  const ClientConfigResponse& a = **answer;

  // The decoder reads back the answer's JSON form.
  const std::string json = encode(a);
  auto reread = zarn::protocol::ParseConfigAnswer(json);
  FUZZ_CHECK(reread.has_value(), "JSON form refused: " + reread.error().Message() + "\n" + Show(json));
  FUZZ_CHECK(reread->has_value(), "JSON form read as the unchanged answer: " + Show(json));
  const ClientConfigResponse* again = &**reread;
  FUZZ_CHECK(again->Version == a.Version && again->Frp.ServerAddr == a.Frp.ServerAddr &&
                 again->Frp.ServerPort == a.Frp.ServerPort && again->Frp.Token == a.Frp.Token &&
                 again->Frp.TLSEnable == a.Frp.TLSEnable && again->Client.ClientID == a.Client.ClientID &&
                 again->Client.Name == a.Client.Name && again->Proxies == a.Proxies,
             "JSON form reads back different: " + Show(json));

  // The client's own settings go into the file too: the answer's client name
  // stands in for the key so that it is fuzzed as well; the rest hold "{{".
  zarn::agent::RenderInputs in;
  in.clientKey = a.Client.Name;
  in.proxyUrl = a.Proxies.empty() ? "" : "http://proxy.example:3128/{{.x}}";
  in.adminAddr = "127.0.0.1:7401";
  in.adminUser = "admin{{";
  in.adminPassword = "p\"{{w}}\\";
  checkRendered(in, a);
  return 0;
}
