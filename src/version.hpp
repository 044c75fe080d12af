#pragma once
#include <string>

namespace zarn::version {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kCommit = "unknown";
inline constexpr const char* kBuildTime = "2026-12-02T13:11:31Z";

// The version line: "0.1.0 (unknown, 2026-12-02T13:11:31Z)".
inline std::string Full() {
  return std::string(kVersion) + " (" + kCommit + ", " + kBuildTime + ")";
}

}  // namespace zarn::version
