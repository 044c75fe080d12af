#pragma once
// SHA-256 from the system's cryptography: libcrypto on Linux, CNG on Windows.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

namespace zarn::platform {

using Sha256Digest = std::array<unsigned char, 32>;

// Incremental digest. A failure of the system library is kept and reported by
// Final as an empty result, so that no two failed digests compare equal.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t n);
  // Call once.
  std::optional<Sha256Digest> Final();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
  bool ok_ = false;
};

}  // namespace zarn::platform
