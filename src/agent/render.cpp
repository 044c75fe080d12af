#include "agent/render.hpp"
#include "core/toml_string.hpp"

#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <variant>
#include <vector>

namespace zarn::agent {

namespace {

// A small TOML document tree. std::map keeps keys in ascending byte order.
struct Node;
using Table = std::map<std::string, Node>;
using TableList = std::vector<Table>;
using Strings = std::vector<std::string>;

struct Node {
  std::variant<std::string, std::int64_t, bool, Strings, std::shared_ptr<const Table>, TableList> v;

  Node() = default;
  Node(std::string s) : v(std::move(s)) {}
  Node(const char* s) : v(std::string(s)) {}
  Node(std::int64_t i) : v(i) {}
  Node(bool b) : v(b) {}
  Node(Strings l) : v(std::move(l)) {}
  Node(Table t) : v(std::make_shared<const Table>(std::move(t))) {}
  Node(TableList l) : v(std::move(l)) {}

  const Table* table() const {
    auto* p = std::get_if<std::shared_ptr<const Table>>(&v);
    return p ? p->get() : nullptr;
  }
  const TableList* tables() const { return std::get_if<TableList>(&v); }
  // Plain entries are written before sub-tables; a list of no tables counts as plain.
  bool plain() const { return !table() && !(tables() && !tables()->empty()); }
};

bool bareKey(const std::string& k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

class Writer {
 public:
  Status Write(const Table& root) { return table(root, {}); }
  std::string Take() { return std::move(out_); }

 private:
  static std::string indent(std::size_t depth) { return std::string(depth > 1 ? 2 * (depth - 1) : 0, ' '); }
  static std::string dotted(const std::vector<std::string>& path) {
    std::string s;
    for (const auto& p : path) {
      if (!s.empty()) s += '.';
      s += p;
    }
    return s;
  }

  Status table(const Table& t, const std::vector<std::string>& path) {
    for (const auto& [key, node] : t) {
      if (!bareKey(key)) return Fail("toml: invalid key \"" + key + "\"");
      if (!node.plain()) continue;
      out_ += indent(path.size() + 1);
      out_ += key;
      out_ += " = ";
      value(node);
      out_ += '\n';
    }
    for (const auto& [key, node] : t) {
      if (node.plain()) continue;
      std::vector<std::string> sub = path;
      sub.push_back(key);
      if (const Table* child = node.table()) {
        if (path.empty() && !out_.empty()) out_ += '\n';
        out_ += indent(sub.size()) + "[" + dotted(sub) + "]\n";
        if (auto st = table(*child, sub); !st) return st;
      } else {
        for (const Table& element : *node.tables()) {
          if (!out_.empty()) out_ += '\n';
          out_ += indent(sub.size()) + "[[" + dotted(sub) + "]]\n";
          if (auto st = table(element, sub); !st) return st;
        }
      }
    }
    return {};
  }

  void value(const Node& n) {
    if (auto* s = std::get_if<std::string>(&n.v)) {
      // frpc runs its file through a template engine: it must never see "{{".
      AppendTomlString(out_, *s, /*escapeBraces=*/true);
    } else if (auto* i = std::get_if<std::int64_t>(&n.v)) {
      out_ += std::to_string(*i);
    } else if (auto* b = std::get_if<bool>(&n.v)) {
      out_ += *b ? "true" : "false";
    } else if (auto* l = std::get_if<Strings>(&n.v)) {
      out_ += '[';
      for (std::size_t k = 0; k < l->size(); ++k) {
        if (k) out_ += ", ";
        AppendTomlString(out_, (*l)[k], /*escapeBraces=*/true);
      }
      out_ += ']';
    } else {
      out_ += "[]";  // a list of no tables
    }
  }

  std::string out_;
};

Table proxyTable(const protocol::ProxyConfig& p) {
  Table t;
  t["name"] = p.Name;
  t["type"] = p.Type;
  t["localIP"] = p.LocalIP;
  t["localPort"] = p.LocalPort;
  if (p.RemotePort > 0) t["remotePort"] = p.RemotePort;
  if (!p.CustomDomains.empty()) t["customDomains"] = Strings(p.CustomDomains);
  if (!p.Subdomain.empty()) t["subdomain"] = p.Subdomain;
  if (!p.Locations.empty()) t["locations"] = Strings(p.Locations);
  // frpc refuses a tcpmux proxy without it; HTTP CONNECT is the only multiplexer it has.
  if (p.Type == "tcpmux") t["multiplexer"] = "httpconnect";
  if (p.UseEncryption || p.UseCompression) {
    Table transport;
    if (p.UseEncryption) transport["useEncryption"] = true;
    if (p.UseCompression) transport["useCompression"] = true;
    t["transport"] = std::move(transport);
  }
  return t;
}

Table buildTree(const RenderInputs& in, const protocol::ClientConfigResponse& a) {
  Table root;
  root["serverAddr"] = a.Frp.ServerAddr;
  root["serverPort"] = a.Frp.ServerPort;
  root["user"] = a.Client.ClientID;
  root["auth"] = Table{{"method", "token"}, {"token", a.Frp.Token}};
  root["metadatas"] = Table{{"client_id", a.Client.ClientID}, {"client_key", in.clientKey}};

  Table transport;
  transport["tls"] = Table{{"enable", a.Frp.TLSEnable}};
  if (!in.proxyUrl.empty()) transport["proxyURL"] = in.proxyUrl;
  root["transport"] = std::move(transport);

  // frpc logs to its standard output, without colour codes: the manager copies
  // every line once into frpc's output file (FrpcOutputPath, kept to its size)
  // and the recent lines shown in the panel.
  root["log"] = Table{{"to", "console"}, {"level", "info"}, {"disablePrintColor", true}};
  root["webServer"] = Table{{"addr", "127.0.0.1"},
                            {"port", SplitHostPort(in.adminAddr, 7401).port},
                            {"user", in.adminUser},
                            {"password", in.adminPassword}};
  TableList proxies;
  proxies.reserve(a.Proxies.size());
  for (const auto& p : a.Proxies) proxies.push_back(proxyTable(p));
  root["proxies"] = std::move(proxies);
  return root;
}

// Decimal with an optional sign, the whole text, within int64.
bool parseDecimal(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  // Parse the magnitude with the sign in front so that INT64_MIN still fits.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<std::string> RenderFrpcConfig(const RenderInputs& in, const protocol::ClientConfigResponse& answer) {
  Writer w;
  if (auto st = w.Write(buildTree(in, answer)); !st) return Fail(st.error());
  return w.Take();
}

HostPort SplitHostPort(std::string_view addr, std::int64_t defaultPort) {
  HostPort fallback{"127.0.0.1", defaultPort};
  const auto lastColon = addr.rfind(':');
  if (lastColon == std::string_view::npos) return fallback;
  std::string_view host;
  std::size_t noOpenFrom = 0, noCloseFrom = 0;
  if (addr[0] == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return fallback;
    if (close + 1 != lastColon) return fallback;  // "]" not followed by the last colon
    host = addr.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = addr.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fallback;  // too many colons
  }
  if (addr.substr(noOpenFrom).find('[') != std::string_view::npos) return fallback;
  if (addr.substr(noCloseFrom).find(']') != std::string_view::npos) return fallback;

  HostPort r{std::string(host), defaultPort};
  std::int64_t port = 0;
  if (parseDecimal(addr.substr(lastColon + 1), port) && port > 0) r.port = port;
  return r;
}

std::string FrpcOutputPath(std::string_view logFile) {
  return std::string(logFile) + ".frpc";
}

CommonSettings CommonSettingsOf(const RenderInputs& in, const protocol::ClientConfigResponse& answer) {
  // Every field buildTree writes outside the proxy list.
  return {in,
          answer.Frp.ServerAddr,
          answer.Frp.ServerPort,
          answer.Frp.Token,
          answer.Frp.TLSEnable,
          answer.Client.ClientID};
}

}  // namespace zarn::agent
