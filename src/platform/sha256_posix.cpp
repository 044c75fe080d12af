#include <openssl/evp.h>

#include "platform/sha256.hpp"

namespace zarn::platform {

struct Sha256::Native {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : native_(std::make_unique<Native>()) {
  ok_ = native_->ctx && EVP_DigestInit_ex(native_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t n) {
  ok_ = ok_ && EVP_DigestUpdate(native_->ctx.get(), data, n) == 1;
}

std::optional<Sha256Digest> Sha256::Final() {
  Sha256Digest d{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(native_->ctx.get(), d.data(), &len) != 1 || len != d.size()) return std::nullopt;
  ok_ = false;
  return d;
}

}  // namespace zarn::platform
