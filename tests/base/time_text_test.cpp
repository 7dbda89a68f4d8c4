#include "base/time_text.hpp"

#include <gtest/gtest.h>

namespace harlune {
namespace {

using namespace std::chrono;

TEST(FormatRfc3339Utc, WritesUtcWithOptionalTrimmedFraction) {
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(sys_days(year{y} / mo / d).time_since_epoch() + hours(h) + minutes(mi) +
                                              seconds(s) + nanoseconds(ns)));
  };
  struct Case {
    system_clock::time_point t;
    TimePrecision precision;
    const char* want;
  } cases[] = {
      {system_clock::time_point{}, TimePrecision::Seconds, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{}, TimePrecision::Nanoseconds, "1970-01-01T00:00:00Z"},
      {at(2026, 9, 29, 14, 14, 59, 0), TimePrecision::Seconds, "2026-09-29T14:14:59Z"},
      // Whole seconds truncate, never round up.
      {at(2026, 9, 29, 14, 14, 59, 999'999'999), TimePrecision::Seconds, "2026-09-29T14:14:59Z"},
      {at(2026, 9, 29, 14, 14, 59, 500'000'000), TimePrecision::Nanoseconds, "2026-09-29T14:14:59.5Z"},
      {at(2026, 9, 29, 14, 14, 59, 120'000), TimePrecision::Nanoseconds, "2026-09-29T14:14:59.00012Z"},
      {at(2026, 9, 29, 14, 14, 59, 1), TimePrecision::Nanoseconds, "2026-09-29T14:14:59.000000001Z"},
      {at(2024, 2, 29, 23, 59, 59, 0), TimePrecision::Seconds, "2024-02-29T23:59:59Z"},
      // Past the 32-bit time_t limit.
      {at(2040, 1, 2, 3, 4, 5, 0), TimePrecision::Seconds, "2040-01-02T03:04:05Z"},
      // Before the epoch the fraction counts forward from the earlier second.
      {system_clock::time_point{} - milliseconds(250), TimePrecision::Nanoseconds, "1969-12-31T23:59:59.75Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.t, c.precision), c.want);
  }
}

// The clock's first and last day: splitting off the day must not step past
// the clock's range, and an offset moves the wall clock beyond its end.
TEST(FormatRfc3339Utc, TheClocksLimitsFormatWithoutOverflow) {
  struct Case {
    system_clock::time_point t;
    int offset;
    TimePrecision precision;
    const char* want;
  } cases[] = {
      {system_clock::time_point::min(), 0, TimePrecision::Nanoseconds, "1677-09-21T00:12:43.145224192Z"},
      {system_clock::time_point::min(), 0, TimePrecision::Seconds, "1677-09-21T00:12:43Z"},
      {system_clock::time_point::min(), -11 * 3600, TimePrecision::Seconds, "1677-09-20T13:12:43-11:00"},
      {system_clock::time_point::max(), 0, TimePrecision::Nanoseconds, "2262-04-11T23:47:16.854775807Z"},
      {system_clock::time_point::max(), 11 * 3600, TimePrecision::Seconds, "2262-04-12T10:47:16+11:00"},
      {system_clock::time_point{}, 5 * 3600 + 30 * 60, TimePrecision::Seconds, "1970-01-01T05:30:00+05:30"},
      {system_clock::time_point{}, -(9 * 3600 + 30 * 60), TimePrecision::Seconds, "1969-12-31T14:30:00-09:30"},
      // Amsterdam's mean time of 1900 was +00:19:32: the text must still name the instant.
      {system_clock::time_point{}, 19 * 60 + 32, TimePrecision::Seconds, "1970-01-01T00:19:00+00:19"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t, c.offset, c.precision), c.want);
  }
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point::min()), "1677-09-21T00:12:43Z");
}

}  // namespace
}  // namespace harlune
