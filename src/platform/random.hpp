#pragma once
// The system's cryptographically secure random source.

#include <cstddef>
#include <span>

#include "core/error.hpp"

namespace zarn::platform {

// Fills buf with random bytes (getrandom on Linux, BCryptGenRandom on Windows).
Status SecureRandom(std::span<unsigned char> buf);

}  // namespace zarn::platform
