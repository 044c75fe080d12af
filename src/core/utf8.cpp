#include "core/utf8.hpp"

#include <algorithm>

namespace zarn::utf8 {

std::size_t Decode(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool EqualFoldAscii(std::string_view text, std::string_view asciiName) {
  auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  std::size_t i = 0;
  for (const char want : asciiName) {
    if (i >= text.size()) return false;
    char32_t c;
    const std::size_t n = Decode(text, i, c);
    if (n == 0) return false;
    i += n;
    if (c == 0x212A) c = 'k';
    if (c == 0x017F) c = 's';
    if (lower(c) != lower(static_cast<unsigned char>(want))) return false;
  }
  return i == text.size();
}

namespace {

struct PrintRange {
  char32_t lo, hi;
};

#include "core/unicode_print_table.inc"

}  // namespace

// Printable: letters, marks, numbers, punctuation and symbols, plus the ASCII
// space. Controls, format characters, other spaces, line and paragraph
// separators, surrogates, private use and unassigned code points are not.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  const auto* end = kPrintRanges + kPrintRangeCount;
  const auto* it =
      std::upper_bound(kPrintRanges, end, r, [](char32_t v, const PrintRange& p) { return v < p.lo; });
  return it != kPrintRanges && r <= (it - 1)->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string Truncate(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::size_t cut = maxBytes;
  // Back off over continuation bytes so that no character is split.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

}  // namespace zarn::utf8
