#include "platform/windows_api.hpp"
// first: bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <string>

#include "platform/random.hpp"

namespace zarn::platform {

Status SecureRandom(std::span<unsigned char> buf) {
  // BCryptGenRandom takes a ULONG count: fill in chunks.
  std::size_t done = 0;
  while (done < buf.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(buf.size() - done, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, buf.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Fail("BCryptGenRandom: status " + std::to_string(static_cast<long>(st)));
    done += n;
  }
  return {};
}

}  // namespace zarn::platform
