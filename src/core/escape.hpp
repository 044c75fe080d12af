#pragma once
#include <string_view>

namespace zarn {

// The short backslash escape that our quoted-string writers (log, JSON, TOML)
// share: \" \\ \b \f \n \r \t. Empty when the byte has none.
inline std::string_view ShortEscape(unsigned char b) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace zarn
