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

}  // namespace
}  // namespace harlune
