// Log quoting: any text, once quoted, stays on one line, is valid UTF-8 and
// reads back to exactly the bytes given; a whole record with the text as its
// message, an attribute key and value reads back field by field (a URL
// password in the value masked).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/ascii.hpp"
#include "core/url.hpp"
#include "runtime/log.hpp"

namespace {

using zarn::fuzz::Show;

void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t r, min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2, r = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3, r = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4, r = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      r = (r << 6) | (c & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Reads one quoted text starting at s[pos] == '"', with the escapes a reader of
// the log understands; pos ends after the closing quote. nullopt: not readable.
std::optional<std::string> unquote(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = pos + 1; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;  // raw control inside quotes
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    std::size_t digits = 0;
    switch (e) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (i + digits > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int d = zarn::ascii::HexValue(s[i + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, v);
    }
  }
  return std::nullopt;  // no closing quote
}

// One field of a record: a quoted text, or bare bytes up to a space, '=' or
// the line's end.
std::optional<std::string> field(std::string_view line, std::size_t& pos) {
  if (pos < line.size() && line[pos] == '"') return unquote(line, pos);
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '=' && line[pos] != '\n') ++pos;
  return std::string(line.substr(start, pos - start));
}

void checkQuoted(std::string_view in) {
  const std::string q = zarn::log::QuoteIfNeeded(in);
  FUZZ_CHECK(validUtf8(q), "quoted " + Show(q));
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7F, "control byte in " + Show(q));
  // Line and paragraph separators (NEL, U+2028, U+2029) break lines in some viewers.
  for (std::string_view sep : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    FUZZ_CHECK(q.find(sep) == std::string::npos, "line separator in " + Show(q));
  }
  if (!q.empty() && q.front() == '"') {
    std::size_t pos = 0;
    const auto back = unquote(q, pos);
    FUZZ_CHECK(back.has_value() && pos == q.size(), "unreadable quoting " + Show(q));
    FUZZ_CHECK(*back == in, "quoting " + Show(in) + " reads back as " + Show(*back));
  } else {
    // Written bare: the text itself, and nothing a reader would split on.
    FUZZ_CHECK(q == in, "bare " + Show(q) + " for " + Show(in));
    FUZZ_CHECK(!in.empty() && in.find_first_of(" =\"") == std::string_view::npos, "bare " + Show(q));
  }
}

void checkRecord(std::string_view in) {
  const std::string_view msg = in.substr(0, in.size() / 3);
  const std::string_view key = in.substr(msg.size(), in.size() / 3);
  const std::string_view value = in.substr(msg.size() + key.size());
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1781000000));
  const std::string line =
      zarn::log::FormatRecord(t, zarn::log::Level::Warn, msg, {{std::string(key), value}});

  FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
             "record is not one line: " + Show(line));
  const std::string_view body = std::string_view(line).substr(0, line.size() - 1);
  std::size_t pos = 0;
  auto pair = [&](std::string& k, std::string& v) {
    const auto rk = field(body, pos);
    FUZZ_CHECK(rk && pos < body.size() && body[pos] == '=',
               "no key at " + std::to_string(pos) + " in " + Show(line));
    ++pos;
    const auto rv = field(body, pos);
    FUZZ_CHECK(rv && (pos == body.size() || body[pos] == ' '),
               "no value at " + std::to_string(pos) + " in " + Show(line));
    if (pos < body.size()) ++pos;
    k = *rk, v = *rv;
  };
  std::string k, v;
  pair(k, v);
  FUZZ_CHECK(k == "time", Show(line));
  pair(k, v);
  FUZZ_CHECK(k == "level" && v == "WARN", Show(line));
  pair(k, v);
  FUZZ_CHECK(k == "msg" && v == msg, "message " + Show(msg) + " in " + Show(line));
  pair(k, v);
  // A value reads back with any URL password in it masked, and only that changed.
  FUZZ_CHECK(k == key && v == zarn::url::MaskPasswords(value),
             "attribute " + Show(key) + "=" + Show(value) + " in " + Show(line));
  FUZZ_CHECK(pos == body.size(), "trailing bytes in " + Show(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkQuoted(in);
  checkRecord(in);
  return 0;
}
