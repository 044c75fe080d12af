#include <sys/random.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace zarn::platform {

Status SecureRandom(std::span<unsigned char> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    // Blocks only until the kernel's pool is first initialised.
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("getrandom: " + SystemErrorText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace zarn::platform
