#include "platform/windows_api.hpp"
// first: bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>

#include "platform/sha256.hpp"

namespace zarn::platform {

// MinGW's bcrypt.h has no BCRYPT_SHA256_ALG_HANDLE pseudo-handle: open a provider per digest.
struct Sha256::Native {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Native() {
    if (hash) ::BCryptDestroyHash(hash);
    if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256() : native_(std::make_unique<Native>()) {
  ok_ = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&native_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
        BCRYPT_SUCCESS(::BCryptCreateHash(native_->alg, &native_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t n) {
  // BCryptHashData takes a ULONG count: feed large blocks in chunks.
  auto* p = static_cast<const unsigned char*>(data);
  while (ok_ && n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    ok_ = BCRYPT_SUCCESS(::BCryptHashData(native_->hash, const_cast<PUCHAR>(p), chunk, 0));
    p += chunk;
    n -= chunk;
  }
}

std::optional<Sha256Digest> Sha256::Final() {
  Sha256Digest d{};
  if (!ok_ || !BCRYPT_SUCCESS(::BCryptFinishHash(native_->hash, d.data(), static_cast<ULONG>(d.size()), 0))) {
    return std::nullopt;
  }
  ok_ = false;
  return d;
}

}  // namespace zarn::platform
