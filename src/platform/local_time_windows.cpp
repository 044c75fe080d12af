#include "platform/local_time.hpp"

#include <ctime>

namespace zarn::platform {

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  __time64_t secs = static_cast<__time64_t>(ms / 1000);
  long long frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm local{}, utc{};
  _localtime64_s(&local, &secs);
  _gmtime64_s(&utc, &secs);
  // The offset is local wall time minus UTC wall time for the same instant.
  std::tm utcAsLocal = utc;
  utcAsLocal.tm_isdst = local.tm_isdst;
  long long offset =
      static_cast<long long>(_mktime64(&local)) - static_cast<long long>(_mktime64(&utcAsLocal));
  LocalTime lt;
  lt.year = local.tm_year + 1900;
  lt.month = local.tm_mon + 1;
  lt.day = local.tm_mday;
  lt.hour = local.tm_hour;
  lt.minute = local.tm_min;
  lt.second = local.tm_sec;
  lt.millisecond = static_cast<int>(frac);
  lt.offsetSeconds = static_cast<int>(offset);
  return lt;
}

}  // namespace zarn::platform
