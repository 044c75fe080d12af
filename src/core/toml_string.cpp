#include "core/toml_string.hpp"

namespace zarn {

void AppendTomlString(std::string& out, std::string_view s, bool escapeBraces) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20 || b == 0x7F || (escapeBraces && b == '{')) {
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace zarn
