#include "core/toml_string.hpp"

#include "core/escape.hpp"

namespace zarn {

void AppendTomlString(std::string& out, std::string_view s, bool escapeBraces) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (auto e = ShortEscape(b); !e.empty()) {
      out += e;
    } else if (b < 0x20 || b == 0x7F || (escapeBraces && b == '{')) {
      out += "\\u00";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace zarn
