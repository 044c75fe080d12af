#include "config/config.hpp"
#include "core/ascii.hpp"
#include "core/toml_string.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "platform/fs.hpp"

namespace zarn::config {

namespace {

namespace fs = std::filesystem;

// One field of the file: its key and where it lives in the record.
using FieldRef = std::variant<std::string Config::*, std::int64_t Config::*, bool Config::*>;

struct Field {
  std::string_view key;
  FieldRef ref;
};

// The order of this table is the order of the lines of a saved file.
const std::array<Field, 16> kFields = {{
    {"data_dir", &Config::DataDir},
    {"panel_addr", &Config::PanelAddr},
    {"panel_port", &Config::PanelPort},
    {"server_url", &Config::ServerURL},
    {"client_id", &Config::ClientID},
    {"client_key", &Config::ClientKey},
    {"frpc_bin", &Config::FrpcBin},
    {"proxy_url", &Config::ProxyURL},
    {"frpc_config_path", &Config::FrpcConfigPath},
    {"frpc_admin_addr", &Config::FrpcAdminAddr},
    {"frpc_admin_user", &Config::FrpcAdminUser},
    {"frpc_admin_password", &Config::FrpcAdminPassword},
    {"log_file", &Config::LogFile},
    {"open_browser", &Config::OpenBrowser},
    {"insecure_skip_tls", &Config::InsecureSkipTLS},
    {"panel_group", &Config::PanelGroup},
}};

std::string errorText(const std::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = ascii::Lower(s[0]);
  return s;
}

// Removes a trailing separator that lexically_normal leaves ("a/b/" -> "a/b").
fs::path cleaned(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  if (n.empty()) n = ".";
  return n;
}

std::string where(const toml::source_region& src) {
  return " (line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column) + ")";
}

const char* typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    default:
      return "a date or time";
  }
}

// Stores one value in its field; types are strict (7400.0 is not an integer,
// "true" is not a boolean).
Status assign(Config& c, const Field& f, const toml::node& n) {
  const char* want = nullptr;
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(c.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (n.is_string())
            c.*member = n.as_string()->get();
          else
            want = "a string";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (n.is_integer())
            c.*member = n.as_integer()->get();
          else
            want = "an integer";
        } else {
          if (n.is_boolean())
            c.*member = n.as_boolean()->get();
          else
            want = "a boolean";
        }
      },
      f.ref);
  if (want == nullptr) return {};
  return Fail("\"" + std::string(f.key) + "\" must be " + want + ", not " + typeName(n) + where(n.source()));
}

Status decode(const toml::table& tbl, Config& c) {
  // A key matches its field exactly, or else without regard to letter case. An
  // exact key wins over a case variant of the same field, whatever their order.
  std::array<bool, kFields.size()> exact{};
  for (const auto& [key, node] : tbl) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (key.str() == kFields[i].key) {
        if (auto r = assign(c, kFields[i], node); !r) return r;
        exact[i] = true;
      }
    }
  }
  std::array<bool, kFields.size()> folded{};
  for (const auto& [key, node] : tbl) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (exact[i] || folded[i] || key.str() == kFields[i].key ||
          !utf8::EqualFoldAscii(key.str(), kFields[i].key)) {
        continue;
      }
      if (auto r = assign(c, kFields[i], node); !r) return r;
      folded[i] = true;
    }
  }
  return {};
}

// The TOML library builds a dotted key or a table header of n parts by
// recursion n deep: a key of tens of thousands of parts overflows the stack.
// Nesting deeper than the library allows for values is refused before the text
// reaches it.
constexpr int kMaxNesting = 256;

// Scans the text outside strings and comments: each '.' adds a level to the key
// being read (and its value), '{' and '[' open a level that lasts to their
// closing bracket, and ',' and line ends start a new key.
Status checkNesting(std::string_view text) {
  std::vector<int> open;  // the level inside each open bracket
  int dots = 0;
  int line = 1;
  auto tooDeep = [&] {
    return Fail("keys or values nested deeper than " + std::to_string(kMaxNesting) + " levels (line " +
                std::to_string(line) + ")");
  };
  auto skipTo = [&](std::size_t& i, std::string_view end, bool escapes, bool multiline) {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\n') {
        if (!multiline) return;
        ++line;
      } else if (escapes && text[i] == '\\') {
        if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
        ++i;
      } else if (text.compare(i, end.size(), end) == 0) {
        i += end.size() - 1;
        // A multi-line string may end in one or two quotes of its own: """a"""".
        for (int extra = 0; multiline && extra < 2 && i + 1 < text.size() && text[i + 1] == end[0]; ++extra)
          ++i;
        return;
      }
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
      case '\'': {
        const bool triple = text.compare(i, 3, std::string(3, c)) == 0;
        if (triple) i += 2;
        skipTo(i, triple ? std::string_view(c == '"' ? "\"\"\"" : "\'\'\'") : std::string_view(&text[i], 1),
               c == '"', triple);
        break;
      }
      case '#':
        while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        break;
      case '\n':
        ++line;
        dots = 0;
        break;
      case ',':
        dots = 0;
        break;
      case '.':
        if ((open.empty() ? 0 : open.back()) + ++dots > kMaxNesting) return tooDeep();
        break;
      case '{':
      case '[':
        open.push_back((open.empty() ? 0 : open.back()) + dots + 1);
        if (open.back() > kMaxNesting) return tooDeep();
        dots = 0;
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        dots = 0;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<toml::table> parse(std::string_view text, const std::string& path) {
  if (auto r = checkNesting(text); !r) return Fail(r.error());
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Fail(std::string(e.description()) + where(e.source()));
  }
#else
  auto r = toml::parse(text, path);
  if (!r) return Fail(std::string(r.error().description()) + where(r.error().source()));
  return std::move(r).table();
#endif
}

// The file a path names once the symbolic links at its end are followed: a
// configuration reached through a link is saved to the file the link names, and
// the link stays. A relative link target counts from the link's folder.
fs::path followLinks(fs::path p) {
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

}  // namespace

std::string AbsFrom(const std::string& dir, const std::string& path) {
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return cleaned(fs::path(dir) / path).string();
}

Result<Config> Load(const std::string& path) {
  Config c;
  c.ConfigPath = path;
  if (path.empty()) return c;

  std::error_code ec;
  const fs::path abs = fs::path(path).is_absolute() ? cleaned(path) : cleaned(fs::current_path(ec) / path);
  if (ec) return Fail("getwd: " + errorText(ec));

  (void)fs::status(abs, ec);
  // No file yet: the defaults, placed as the file's own would be, so that the
  // log and the secret files stay in one folder from the first start on.
  const bool missing = ec == std::errc::no_such_file_or_directory;
  if (ec && !missing) return Fail("stat " + abs.string() + ": " + errorText(ec));

  if (!missing) {
    auto text = platform::ReadFile(abs.string());
    if (!text) return Fail(Error::Wrap("解析配置文件失败", text.error()));
    auto tbl = parse(*text, abs.string());
    if (!tbl) return Fail(Error::Wrap("解析配置文件失败", tbl.error()));
    if (auto r = decode(*tbl, c); !r) return Fail(Error::Wrap("解析配置文件失败", r.error()));
  }

  c.ConfigPath = abs.string();
  const std::string dir = abs.parent_path().string();
  c.DataDir = AbsFrom(dir, c.DataDir);
  c.FrpcConfigPath = AbsFrom(dir, c.FrpcConfigPath);
  c.LogFile = AbsFrom(dir, c.LogFile);
  // frpc_bin names a file beside the configuration only when one is there;
  // otherwise a bare name stays a name to look up on the search path.
  if (!c.FrpcBin.empty() && !fs::path(c.FrpcBin).is_absolute()) {
    const std::string joined = AbsFrom(dir, c.FrpcBin);
    if (!platform::HasNul(joined)) {
      const auto bin = fs::status(joined, ec);
      if (!ec && fs::exists(bin) && !fs::is_directory(bin)) c.FrpcBin = joined;
    }
  }
  return c;
}

std::string Encode(const Config& c) {
  std::string out;
  out.reserve(512);
  for (const auto& f : kFields) {
    out += f.key;
    out += " = ";
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(c.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            AppendTomlString(out, c.*member);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += std::to_string(c.*member);
          } else {
            out += c.*member ? "true" : "false";
          }
        },
        f.ref);
    out += '\n';
  }
  return out;
}

Status Config::Save() const {
  if (ConfigPath.empty()) return Fail("未指定配置文件路径");
  const std::string text = Encode(*this);
  const fs::path target = followLinks(ConfigPath);
  const std::string dir = target.parent_path().string();
  if (!dir.empty()) {
    if (auto r = platform::MakeDirs(dir); !r) return r;
  }
  // Through a temporary file and a rename: a crash or a full disk leaves the
  // previous file or the new one, never a torn one.
  return platform::WriteFileAtomic(target.string(), text, 0600);
}

}  // namespace zarn::config
