// libcrypto's direct SHA-256 functions rather than EVP: EVP would initialise
// OpenSSL (configuration file, providers) at the first digest, which costs
// start-up time and memory at every start that checks the carried frpc. The
// direct functions use the same assembly (SHA extensions where the CPU has them)
// and OpenSSL 3 still provides them, only marked deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "platform/sha256.hpp"

namespace zarn::platform {

struct Sha256::Native {
  SHA256_CTX ctx;
};

Sha256::Sha256() : native_(std::make_unique<Native>()) {
  ok_ = SHA256_Init(&native_->ctx) == 1;
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t n) {
  ok_ = ok_ && SHA256_Update(&native_->ctx, data, n) == 1;
}

std::optional<Sha256Digest> Sha256::Final() {
  Sha256Digest d{};
  if (!ok_ || SHA256_Final(d.data(), &native_->ctx) != 1) return std::nullopt;
  ok_ = false;
  return d;
}

}  // namespace zarn::platform
