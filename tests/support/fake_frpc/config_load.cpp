#include "config_load.hpp"

#include <toml++/toml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace fake_frpc {

namespace {

using nlohmann::json;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Go's text/template pass over the raw file. Only what frpc files may use is
// understood: {{ .Envs.NAME }} and comments; anything else is an error.
std::optional<std::string> renderTemplate(std::string& text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string::npos) break;
    out.append(text, pos, open - pos);
    const int line =
        1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(open), '\n'));
    const std::string where = "template: frp:" + std::to_string(line) + ": ";
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) return where + "unclosed action";
    std::string inner = text.substr(open + 2, close - open - 2);
    if (!inner.empty() && inner.front() == '-') inner.erase(0, 1);
    if (!inner.empty() && inner.back() == '-') inner.pop_back();
    auto b = inner.find_first_not_of(" \t\r\n");
    auto e = inner.find_last_not_of(" \t\r\n");
    inner = b == std::string::npos ? "" : inner.substr(b, e - b + 1);
    if (inner.empty()) return where + "missing value for command";
    if (inner.rfind("/*", 0) == 0 && inner.size() >= 4 && inner.ends_with("*/")) {
      // a comment renders as nothing
    } else if (inner.rfind(".Envs.", 0) == 0) {
      const char* v = std::getenv(inner.substr(6).c_str());
      out += v ? v : "<no value>";
    } else {
      std::string word = inner.substr(0, inner.find_first_of(" \t"));
      if (word.front() == '.') return where + "executing \"frp\" at <" + word + ">: can't evaluate field";
      return where + "function \"" + word + "\" not defined";
    }
    pos = close + 2;
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return std::nullopt;
}

std::string jsonKind(const toml::node& n) {
  if (n.is_string() || n.is_date() || n.is_time() || n.is_date_time()) return "string";
  if (n.is_integer()) return "number";
  if (n.is_floating_point()) {
    std::ostringstream o;
    o << *n.value<double>();
    return "number " + o.str();
  }
  if (n.is_boolean()) return "bool";
  if (n.is_array()) return "array";
  return "object";
}

std::string goType(const json& s) {
  const std::string t = s.value("type", "");
  if (t == "string") return "string";
  if (t == "integer") return "int";
  if (t == "boolean") return "bool";
  if (t == "array<string>") return "[]string";
  if (t == "map<string,string>") return "map[string]string";
  if (t == "map<string,boolean>") return "map[string]bool";
  if (t == "array<object>") return "[]v1." + (s.contains("items") ? s["items"].value("goStruct", "") : "");
  return "v1." + s.value("goStruct", "");
}

// What one decode pass found: the first error saved along the way (Go's decoder
// keeps going after an unknown key or a type mismatch and reports the first).
struct Walk {
  bool strict = true;
  std::string unknownKey;  // first unknown key
  std::string typeErr;     // first type mismatch, already worded
  std::string first;       // whichever of the two came first
};

void noteFirst(Walk& w, const std::string& text) {
  if (w.first.empty()) w.first = text;
}

bool typeMatches(const toml::node& n, const std::string& t) {
  if (t == "string") return n.is_string() || n.is_date() || n.is_time() || n.is_date_time();
  if (t == "integer") {
    if (n.is_integer()) return true;
    if (n.is_floating_point()) {
      double d = *n.value<double>();
      return d == static_cast<double>(static_cast<std::int64_t>(d));
    }
    return false;
  }
  if (t == "boolean") return n.is_boolean();
  if (t == "array<string>") {
    if (!n.is_array()) return false;
    for (auto& e : *n.as_array()) {
      if (!e.is_string()) return false;
    }
    return true;
  }
  if (t == "array<object>") return n.is_array();
  if (t == "map<string,string>" || t == "map<string,boolean>") {
    if (!n.is_table()) return false;
    for (auto& [k, v] : *n.as_table()) {
      if (t == "map<string,string>" ? !v.is_string() : !v.is_boolean()) return false;
    }
    return true;
  }
  return n.is_table();  // object, plugin
}

// Checks a table against a schema node's "keys", depth first in key order.
// typeWord(path, node, schema) words a type mismatch for this context.
template <class TypeWord>
void walkTable(const toml::table& t, const json& keys, const std::string& path, Walk& w,
               const TypeWord& typeWord) {
  for (auto& [k, v] : t) {
    const std::string key(k.str());
    const std::string p = path.empty() ? key : path + "." + key;
    if (!keys.contains(key)) {
      if (w.strict && w.unknownKey.empty()) {
        w.unknownKey = key;
        noteFirst(w, "json: unknown field \"" + key + "\"");
      }
      continue;
    }
    const json& s = keys[key];
    const std::string type = s.value("type", "");
    if (!typeMatches(v, type)) {
      if (w.typeErr.empty()) {
        w.typeErr = typeWord(p, v, s);
        noteFirst(w, w.typeErr);
      }
      continue;
    }
    if (type == "object" && s.contains("keys")) {
      walkTable(*v.as_table(), s["keys"], p, w, typeWord);
    } else if (type == "array<object>" && s.contains("items") && s["items"].contains("keys")) {
      for (auto& item : *v.as_array()) {
        if (item.is_table()) walkTable(*item.as_table(), s["items"]["keys"], p, w, typeWord);
      }
    }
  }
}

std::string str(const toml::table& t, const char* key, std::string def = "") {
  if (auto v = t[key].value<std::string>()) return *v;
  return def;
}
std::int64_t num(const toml::table& t, const char* key, std::int64_t def = 0) {
  if (auto v = t[key].value<std::int64_t>()) return *v;
  return def;
}

// Decodes proxy i; the first problem is returned at once, like frp's per-entry decoder.
std::optional<std::string> decodeProxy(const toml::node& entry, std::size_t i, const json& schema,
                                       bool strict, Proxy& out) {
  const std::string at = "decode proxy at index " + std::to_string(i) + ": ";
  if (!entry.is_table())
    return at + "json: cannot unmarshal " + jsonKind(entry) + " into Go value of type v1.TypedProxyConfig";
  const auto& t = *entry.as_table();
  const std::string type = str(t, "type");
  if (!schema["proxyTypes"].contains(type)) return at + "unknown proxy type: " + type;
  const json& ps = schema["proxyTypes"][type];
  Walk w;
  w.strict = strict;
  const std::string goStruct = ps.value("goStruct", "");
  // The plugin sub-table is decoded on its own, by its own type.
  toml::table withoutPlugin = t;
  withoutPlugin.erase("plugin");
  walkTable(withoutPlugin, ps["keys"], "", w, [&](const std::string& p, const toml::node& v, const json& s) {
    return "json: cannot unmarshal " + jsonKind(v) + " into Go struct field " + goStruct + "." + p +
           " of type " + goType(s);
  });
  if (!w.first.empty()) return at + "unmarshal ProxyConfig error: " + w.first;
  if (auto plugin = t["plugin"]; plugin) {
    if (!plugin.is_table())
      return at + "unmarshal proxy plugin error: json: cannot unmarshal " + jsonKind(*plugin.node()) +
             " into Go value of type v1.TypedClientPluginOptions";
    const std::string ptype = str(*plugin.as_table(), "type");
    if (!schema["clientPluginTypes"].contains(ptype))
      return at + "unmarshal proxy plugin error: unknown plugin type: " + ptype;
    Walk pw;
    pw.strict = strict;
    const json& pls = schema["clientPluginTypes"][ptype];
    walkTable(*plugin.as_table(), pls["keys"], "", pw,
              [&](const std::string& p, const toml::node& v, const json& s) {
                return "json: cannot unmarshal " + jsonKind(v) + " into Go struct field " +
                       pls.value("goStruct", "") + "." + p + " of type " + goType(s);
              });
    if (!pw.first.empty()) {
      return at + "unmarshal proxy plugin error: unmarshal ClientPluginOptions error: " + pw.first;
    }
    out.plugin = ptype;
  }
  out.name = str(t, "name");
  out.type = type;
  out.localIP = str(t, "localIP", "127.0.0.1");
  out.localPort = num(t, "localPort");
  out.remotePort = num(t, "remotePort");
  out.subdomain = str(t, "subdomain");
  if (auto* a = t["customDomains"].as_array()) {
    for (auto& d : *a) {
      if (auto s = d.value<std::string>()) out.customDomains.push_back(*s);
    }
  }
  std::ostringstream canon;
  canon << toml::json_formatter{t};
  out.canonical = canon.str();
  return std::nullopt;
}

std::string portRange(std::int64_t n) {
  return "port number " + std::to_string(n) + " must be in the range 0..65535";
}

}  // namespace

LoadResult LoadConfig(const std::string& path, bool strict, Purpose purpose, const json& schema) {
  LoadResult res;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    res.error = "open " + path + ": " + lowerFirst(std::strerror(errno));
    return res;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto err = renderTemplate(text)) {
    res.error = *err;
    return res;
  }

  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    res.error = "toml: line " + std::to_string(e.source().begin.line) + ", column " +
                std::to_string(e.source().begin.column) + ": toml: " + std::string(e.description());
    return res;
  }

  // Proxies are decoded entry by entry; their first error ends the load at once.
  std::vector<Proxy> all;
  if (auto* proxies = doc["proxies"].as_array()) {
    for (std::size_t i = 0; i < proxies->size(); ++i) {
      Proxy p;
      if (auto err = decodeProxy((*proxies)[i], i, schema, strict, p)) {
        res.error = *err;
        return res;
      }
      all.push_back(std::move(p));
    }
  } else if (doc.contains("proxies")) {
    res.error = "field \"proxies\": cannot unmarshal " + jsonKind(*doc.get("proxies")) +
                " into []v1.TypedProxyConfig";
    return res;
  }

  Walk w;
  w.strict = strict;
  toml::table common = doc;
  common.erase("proxies");
  common.erase("visitors");  // visitors are not part of what we check
  walkTable(common, schema["root"]["keys"], "", w,
            [](const std::string& p, const toml::node& v, const json& s) {
              return "field \"" + p + "\": cannot unmarshal " + jsonKind(v) + " into " + goType(s);
            });
  if (!w.first.empty()) {
    res.error = w.first;
    return res;
  }

  std::set<std::string> seen;
  for (auto& p : all) {
    if (!seen.insert(p.name).second) {
      res.error = "proxy name [" + p.name + "] is duplicated";
      return res;
    }
  }

  ClientConfig& c = res.config;
  c.serverAddr = str(doc, "serverAddr", "0.0.0.0");
  c.serverPort = num(doc, "serverPort", 7000);
  c.authToken = doc["auth"]["token"].value_or(std::string());
  c.loginFailExit = doc["loginFailExit"].value_or(true);
  c.logTo = doc["log"]["to"].value_or(std::string("console"));
  c.logLevel = doc["log"]["level"].value_or(std::string("info"));
  c.disablePrintColor = doc["log"]["disablePrintColor"].value_or(false);
  c.webAddr = doc["webServer"]["addr"].value_or(std::string("127.0.0.1"));
  c.webPort = doc["webServer"]["port"].value_or(std::int64_t{0});
  c.webUser = doc["webServer"]["user"].value_or(std::string());
  c.webPassword = doc["webServer"]["password"].value_or(std::string());

  std::set<std::string> startOnly;
  if (auto* s = doc["start"].as_array()) {
    for (auto& n : *s) {
      if (auto v = n.value<std::string>()) startOnly.insert(*v);
    }
  }
  const toml::array* rawProxies = doc["proxies"].as_array();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool enabled = (*rawProxies)[i].as_table()->get("enabled") == nullptr ||
                         (*rawProxies)[i].as_table()->get("enabled")->value_or(true);
    if (!enabled) continue;
    if (!startOnly.empty() && !startOnly.contains(all[i].name)) continue;
    c.proxies.push_back(all[i]);
  }

  if (purpose == Purpose::Start) {
    for (auto& p : c.proxies) {
      if (p.name.empty()) {
        res.error = "failed to set config source: proxy name cannot be empty";
        return res;
      }
    }
  }

  std::vector<std::string> errs;
  const std::string method = doc["auth"]["method"].value_or(std::string("token"));
  if (method != "token" && method != "oidc")
    errs.push_back("invalid auth method, optional values are [token oidc]");
  if (doc["auth"]["token"].value_or(std::string()) != "" && doc["auth"]["tokenSource"]) {
    errs.push_back("cannot specify both auth.token and auth.tokenSource");
  }
  static const std::set<std::string> levels{"trace", "debug", "info", "warn", "error"};
  if (!levels.contains(c.logLevel))
    errs.push_back("invalid log level, optional values are [trace debug info warn error]");
  if (c.webPort < 0 || c.webPort > 65535) errs.push_back("webServer.port: " + portRange(c.webPort));
  static const std::set<std::string> protocols{"tcp", "kcp", "quic", "websocket", "wss"};
  if (!protocols.contains(doc["transport"]["protocol"].value_or(std::string("tcp")))) {
    errs.push_back("invalid transport.protocol, optional values are [tcp kcp quic websocket wss]");
  }
  if (!errs.empty()) {
    for (std::size_t i = 0; i < errs.size(); ++i) res.error += (i ? "\n" : "") + errs[i];
    return res;
  }
  for (auto& p : c.proxies) {
    const std::string at = "proxy " + p.name + ": ";
    if (p.name.empty()) {
      res.error = "proxy : name should not be empty";
      return res;
    }
    if (p.plugin.empty() && (p.localPort < 0 || p.localPort > 65535)) {
      res.error = at + "localPort: localPort: " + portRange(p.localPort);
      return res;
    }
    if ((p.type == "http" || p.type == "https" || p.type == "tcpmux") && p.customDomains.empty() &&
        p.subdomain.empty()) {
      res.error = at + "subdomain and custom domains should not be both empty";
      return res;
    }
    if (p.type == "tcpmux") {
      std::string m;
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].name == p.name) m = str(*(*rawProxies)[i].as_table(), "multiplexer");
      }
      if (m != "httpconnect") {
        res.error = at + "not support multiplexer: " + m;
        return res;
      }
    }
  }
  res.ok = true;
  return res;
}

}  // namespace fake_frpc
