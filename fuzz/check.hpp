#pragma once
// What the fuzz programs share: a failed property prints what was expected and
// aborts, so that libFuzzer saves the input that led there.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zarn::fuzz {

[[noreturn]] inline void Failed(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

// Bytes shown with C escapes, cut to a readable length.
inline std::string Show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s.substr(0, 400)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += s.size() > 400 ? "\"..." : "\"";
  return out;
}

}  // namespace zarn::fuzz

#define FUZZ_CHECK(cond, detail)                                            \
  do {                                                                      \
    if (!(cond)) ::zarn::fuzz::Failed(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
