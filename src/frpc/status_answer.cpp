// The reader of frpc's status answer: one pass over the text, no document
// built, only the three members of each proxy kept. The answer of 10,000
// proxies is about 2 MB and is read at every panel poll.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "frpc/admin_client.hpp"

namespace zarn::frpc {

namespace {

// Nesting deeper than this is refused, as Go's decoder does.
constexpr std::size_t kMaxDepth = 10000;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A byte as Go's decoder quotes it in its errors.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[b >> 4] + kHex[b & 0xF] + "'";
}

// Whether a member name matches one of ours as Go matches struct fields:
// exactly, or without regard to letter case (a folded letter is at most 3 bytes).
bool sameName(std::string_view raw, std::string_view ours) {
  if (raw == ours) return true;
  if (raw.size() < ours.size() || raw.size() > 3 * ours.size()) return false;
  return utf8::EqualFoldAscii(raw, ours);
}

// The JSON type a value starting with c has, for type errors; nullptr when no
// value starts with c.
const char* kindOf(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return c == '-' || ascii::IsDigit(c) ? "number" : nullptr;
  }
}

class StatusReader {
 public:
  explicit StatusReader(std::string_view text) : s_(text) {}

  Result<std::vector<protocol::ProxyStatus>> Read() {
    readRoot();
    if (syntaxErr_) return Fail("json: " + *syntaxErr_);
    if (typeErr_) return Fail("json: " + *typeErr_);
    return std::move(out_);
  }

 private:
  enum class Field { none, name, status, err };

  bool end() const { return i_ >= s_.size(); }
  void ws() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  // Every syntax error ends the reading; the functions below return false after one.
  bool syntax(std::string msg) {
    if (!syntaxErr_) syntaxErr_ = std::move(msg);
    return false;
  }
  bool unexpected(const char* context) {
    if (end()) return syntax("unexpected end of JSON input");
    return syntax("invalid character " + quoteChar(s_[i_]) + " " + context);
  }
  // A type error is kept (the first one) and the reading goes on, so that a
  // syntax error later in the answer still wins.
  void typeError(std::string msg) {
    if (!typeErr_) typeErr_ = "cannot unmarshal " + std::move(msg);
  }
  bool expect(char c, const char* context) {
    ws();
    if (end() || s_[i_] != c) return unexpected(context);
    ++i_;
    return true;
  }
  // After a member or element: true with more to come, false at the end of the
  // container (closing byte consumed) or on an error (syntaxErr_ set).
  bool next(char close, const char* context) {
    ws();
    if (!end() && s_[i_] == ',') {
      ++i_;
      ws();
      return true;
    }
    if (!end() && s_[i_] == close)
      ++i_;
    else
      unexpected(context);
    return false;
  }

  bool literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (end() || s_[i_] != word[k]) {
        if (k == 0) return unexpected("looking for beginning of value");
        return unexpected(
            ("in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")").c_str());
      }
    }
    return true;
  }

  bool digits() {
    if (end() || !ascii::IsDigit(s_[i_])) return false;
    while (!end() && ascii::IsDigit(s_[i_])) ++i_;
    return true;
  }

  bool number() {
    if (s_[i_] == '-') ++i_;
    if (!end() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return unexpected("in numeric literal");
    }
    if (!end() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return unexpected("after decimal point in numeric literal");
    }
    if (!end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return unexpected("in exponent of numeric literal");
    }
    return true;
  }

  // Four hex digits after "\u"; -1 after a syntax error.
  long hex4() {
    long v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      const int h = end() ? -1 : ascii::HexValue(s_[i_]);
      if (h < 0) {
        unexpected("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  // The string at s_[i_] (an opening quote). out == nullptr: only checked.
  // Escapes are decoded as Go does (a lone surrogate becomes U+FFFD), and so is
  // invalid UTF-8 (U+FFFD for each bad byte).
  bool string(std::string* out) {
    const std::size_t start = ++i_;
    while (!end()) {  // the common case: nothing to decode
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        if (out) out->assign(s_.substr(start, i_ - start));
        ++i_;
        return true;
      }
      if (b == '\\' || b < 0x20 || b >= 0x80) break;
      ++i_;
    }
    std::string scratch;
    std::string& o = out ? *out : scratch;
    if (out) o.assign(s_.substr(start, i_ - start));
    while (!end()) {
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        ++i_;
        return true;
      }
      if (b < 0x20) return unexpected("in string literal");
      if (b >= 0x80) {
        char32_t cp = 0;
        const std::size_t n = utf8::Decode(s_, i_, cp);
        if (out) {
          if (n)
            o.append(s_.substr(i_, n));
          else
            o += "\xEF\xBF\xBD";
        }
        i_ += n ? n : 1;
        continue;
      }
      if (b != '\\') {
        if (out) o += static_cast<char>(b);
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) break;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          --i_;
          return unexpected("in string escape code");
      }
      if (plain) {
        if (out) o += plain;
        continue;
      }
      long cp = hex4();
      if (cp < 0) return false;
      if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
        const std::size_t save = i_;
        i_ += 2;
        const long lo = hex4();
        if (lo < 0) return false;
        if (lo >= 0xDC00 && lo < 0xE000)
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        else
          i_ = save;  // not a pair: the second escape is read on its own
      }
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
      if (out) appendUtf8(o, static_cast<char32_t>(cp));
    }
    return unexpected("in string literal");
  }

  // Any value at s_[i_], checked and dropped, inside `depth` open containers.
  // Iterative, so a deeply nested answer needs no deep call stack.
  bool skip(std::size_t depth) {
    std::string open;  // the containers opened here, innermost last
    for (;;) {
      ws();
      if (end()) return unexpected("looking for beginning of value");
      bool value = true;  // false: a container was opened and awaits its first value
      switch (s_[i_]) {
        case '{':
        case '[': {
          const char c = s_[i_++];
          if (depth + open.size() + 1 > kMaxDepth) return syntax("exceeded max depth");
          open += c;
          ws();
          if (!end() && s_[i_] == (c == '{' ? '}' : ']')) {
            ++i_;
            open.pop_back();
          } else {
            value = false;
            if (c == '{' && !key()) return false;
          }
          break;
        }
        case '"':
          if (!string(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (s_[i_] != '-' && !ascii::IsDigit(s_[i_])) return unexpected("looking for beginning of value");
          if (!number()) return false;
      }
      if (!value) continue;
      // A value ended: close what ends with it, until one more is due.
      while (!open.empty()) {
        const bool object = open.back() == '{';
        if (next(object ? '}' : ']', object ? "after object key:value pair" : "after array element")) {
          if (object && !key()) return false;
          break;
        }
        if (syntaxErr_) return false;
        open.pop_back();
      }
      if (open.empty()) return true;
    }
  }

  // A member name that is not kept, and its colon.
  bool key() {
    ws();
    if (end() || s_[i_] != '"') return unexpected("looking for beginning of object key string");
    return string(nullptr) && expect(':', "after object key");
  }

  void readRoot() {
    ws();
    if (end()) return (void)unexpected("looking for beginning of value");
    const char c = s_[i_];
    if (c == 'n') return (void)literal("null");
    if (c == '{') return readLists();
    const char* kind = kindOf(c);
    if (!kind) return (void)unexpected("looking for beginning of value");
    if (skip(0)) typeError(std::string(kind) + " into an object of proxy lists");
  }

  // The answer's object: its members are lists of proxies, one per proxy type.
  void readLists() {
    ++i_;
    ws();
    if (!end() && s_[i_] == '}') return (void)++i_;
    // Where each member's records are in out_, to drop them when it comes again.
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> seen;
    std::string type;
    do {
      if (end() || s_[i_] != '"') return (void)unexpected("looking for beginning of object key string");
      if (!string(&type) || !expect(':', "after object key")) return;
      ws();
      if (end()) return (void)unexpected("looking for beginning of value");
      const std::size_t begin = out_.size();
      const char c = s_[i_];
      if (c == 'n') {
        if (!literal("null")) return;
      } else if (c == '[') {
        if (!readList()) return;
      } else {
        const char* kind = kindOf(c);
        if (!kind) return (void)unexpected("looking for beginning of value");
        if (!skip(1)) return;
        typeError(std::string(kind) + " into the proxy list \"" + utf8::Truncate(type, utf8::kExcerptBytes) +
                  "\"");
      }
      auto [it, fresh] = seen.try_emplace(type, begin, out_.size());
      if (!fresh) dropEarlier(seen, it->second, {begin, out_.size()});
    } while (next('}', "after object key:value pair"));
  }

  // A member came again: its earlier records go, and the later ranges move up.
  void dropEarlier(std::unordered_map<std::string, std::pair<std::size_t, std::size_t>>& seen,
                   std::pair<std::size_t, std::size_t>& earlier, std::pair<std::size_t, std::size_t> now) {
    const auto [b, e] = earlier;
    const std::size_t gone = e - b;
    out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(b), out_.begin() + static_cast<std::ptrdiff_t>(e));
    for (auto& [name, range] : seen) {
      if (range.first >= e) {
        range.first -= gone;
        range.second -= gone;
      }
    }
    earlier = {now.first - gone, now.second - gone};
  }

  // One list of proxies, at its opening bracket.
  bool readList() {
    ++i_;
    ws();
    if (!end() && s_[i_] == ']') return ++i_, true;
    do {
      if (end()) return unexpected("looking for beginning of value");
      const char c = s_[i_];
      if (c == 'n') {
        if (!literal("null")) return false;
        out_.emplace_back();
      } else if (c == '{') {
        if (!readProxy(out_.emplace_back())) return false;
      } else {
        const char* kind = kindOf(c);
        if (!kind) return unexpected("looking for beginning of value");
        if (!skip(2)) return false;
        typeError(std::string(kind) + " into a proxy status object");
      }
    } while (next(']', "after array element"));
    return !syntaxErr_;
  }

  // One proxy's object, at its opening brace.
  bool readProxy(protocol::ProxyStatus& p) {
    ++i_;
    ws();
    if (!end() && s_[i_] == '}') return ++i_, true;
    std::string name;
    do {
      if (end() || s_[i_] != '"') return unexpected("looking for beginning of object key string");
      const std::size_t keyStart = i_;
      if (!string(nullptr)) return false;
      std::string_view raw = s_.substr(keyStart + 1, i_ - keyStart - 2);
      if (raw.find('\\') != std::string_view::npos) {  // an escaped name: decode it to match it
        const std::size_t after = i_;
        i_ = keyStart;
        string(&name);
        i_ = after;
        raw = name;
      }
      std::string* field = nullptr;
      const char* member = nullptr;
      for (auto [m, f] : {std::pair{"name", &p.Name},
                          {"status", &p.Status},
                          {"err", &p.Error},
                          {"remote_addr", &p.RemoteAddr},
                          {"plugin", &p.Plugin}}) {
        if (sameName(raw, m)) {
          field = f;
          member = m;
          break;
        }
      }
      if (!expect(':', "after object key")) return false;
      ws();
      if (end()) return unexpected("looking for beginning of value");
      const char c = s_[i_];
      if (!field) {
        if (!skip(3)) return false;
      } else if (c == '"') {
        if (!string(field)) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;  // leaves the field as it is
      } else {
        const char* kind = kindOf(c);
        if (!kind) return unexpected("looking for beginning of value");
        if (!skip(3)) return false;
        typeError(std::string(kind) + " into member \"" + member + "\" of type string");
      }
    } while (next('}', "after object key:value pair"));
    return !syntaxErr_;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::optional<std::string> syntaxErr_;
  std::optional<std::string> typeErr_;
  std::vector<protocol::ProxyStatus> out_;
};

}  // namespace

Result<std::vector<protocol::ProxyStatus>> ParseStatusAnswer(std::string_view text) {
  return StatusReader(text).Read();
}

}  // namespace zarn::frpc
