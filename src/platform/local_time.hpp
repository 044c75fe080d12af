#pragma once
// Broken-down local time with the zone offset in force at that instant.
#include <chrono>
#include <cstdint>

namespace zarn::platform {

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int millisecond = 0;    // truncated, never rounded
  int offsetSeconds = 0;  // east of UTC
};

LocalTime ToLocal(std::chrono::system_clock::time_point t);

}  // namespace zarn::platform
