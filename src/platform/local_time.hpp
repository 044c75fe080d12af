#pragma once
// Broken-down local time with the zone offset in force at that instant, and
// the one place that writes it as text.
#include <chrono>
#include <cstdint>
#include <string>

namespace zarn::platform {

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int millisecond = 0;    // truncated, never rounded
  int offsetSeconds = 0;  // east of UTC
};

LocalTime ToLocal(std::chrono::system_clock::time_point t);

enum class TimeForm {
  Seconds,       // RFC 3339, whole seconds: "2026-12-02T21:11:31+08:00" ("Z" at offset zero)
  Milliseconds,  // RFC 3339 with three digits of milliseconds: "2026-12-02T21:11:31.045+08:00"
  TimeOfDay,     // "21:11:31"
};

std::string FormatLocalTime(const LocalTime& lt, TimeForm form);
inline std::string FormatLocalTime(std::chrono::system_clock::time_point t, TimeForm form) {
  return FormatLocalTime(ToLocal(t), form);
}

}  // namespace zarn::platform
