#include "platform/local_time.hpp"

#include <cstdio>

namespace zarn::platform {

std::string FormatLocalTime(const LocalTime& lt, TimeForm form) {
  char buf[48];
  int n = 0;
  if (form == TimeForm::TimeOfDay) {
    n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.hour, lt.minute, lt.second);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                    lt.minute, lt.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (form == TimeForm::Milliseconds) {
    n = std::snprintf(buf, sizeof buf, ".%03d", lt.millisecond);
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (lt.offsetSeconds == 0) return out + 'Z';
  const int off = lt.offsetSeconds < 0 ? -lt.offsetSeconds : lt.offsetSeconds;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", lt.offsetSeconds < 0 ? '-' : '+', off / 3600,
                    (off / 60) % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace zarn::platform
