#include "platform/local_time.hpp"

#include <gtest/gtest.h>

namespace zarn::platform {
namespace {

// Each form of one instant, with offsets east and west of UTC, a part-hour
// offset, zero offset and the smallest values of every field.
TEST(FormatLocalTime, EachFormAndOffset) {
  const LocalTime east{2026, 12, 2, 21, 11, 31, 45, 8 * 3600};
  const LocalTime west{2026, 1, 5, 3, 4, 5, 999, -(3 * 3600 + 30 * 60)};
  const LocalTime india{2026, 7, 9, 18, 41, 0, 0, 5 * 3600 + 30 * 60};
  const LocalTime utc{999, 1, 1, 0, 0, 0, 7, 0};
  const struct {
    LocalTime lt;
    TimeForm form;
    const char* want;
  } cases[] = {
      {east, TimeForm::Seconds, "2026-12-02T21:11:31+08:00"},
      {east, TimeForm::Milliseconds, "2026-12-02T21:11:31.045+08:00"},
      {east, TimeForm::TimeOfDay, "21:11:31"},
      {west, TimeForm::Seconds, "2026-01-05T03:04:05-03:30"},
      {west, TimeForm::Milliseconds, "2026-01-05T03:04:05.999-03:30"},
      {west, TimeForm::TimeOfDay, "03:04:05"},
      {india, TimeForm::Seconds, "2026-07-09T18:41:00+05:30"},
      {utc, TimeForm::Seconds, "0999-01-01T00:00:00Z"},
      {utc, TimeForm::Milliseconds, "0999-01-01T00:00:00.007Z"},
      {utc, TimeForm::TimeOfDay, "00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLocalTime(c.lt, c.form), c.want);
}

}  // namespace
}  // namespace zarn::platform
