#include <cstdio>

#include "platform/console.hpp"

namespace zarn::platform {

bool WriteStd(StdStream stream, std::string_view text) {
  std::FILE* f = stream == StdStream::Out ? stdout : stderr;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
    std::clearerr(f);
    return false;
  }
  return true;
}

}  // namespace zarn::platform
