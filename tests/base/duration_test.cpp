/*
 * Checks the text form and the rounding of nanosecond durations, with one table of inputs and
 * expected results for each. Both tables cover negative values and reach the ends of the signed
 * 64-bit range, where negating, doubling or rounding up can overflow. A failed row does not stop
 * its loop, so one run shows them all.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace harlune {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is one more than kMax, so it cannot be negated in int64_t; the two formatted
// limits end in 807 and 808.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Below one second the largest unit that gives at least 1 is used, so 999'999 ns is written in
// microseconds, not as a fraction of a millisecond. From one second up, smaller units stay even at
// zero once a larger one appears (1h0m0s), and hours never turn into days (100h0m0s).
TEST(FormatDuration, WritesTheShortestExactText) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(1'100), "1.1\u00b5s"},
      {microseconds(12), "12\u00b5s"},
      {nanoseconds(999'999), "999.999\u00b5s"},
      {milliseconds(1), "1ms"},
      {microseconds(1'500), "1.5ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {milliseconds(850), "850ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1'234), "1.234s"},
      {seconds(45), "45s"},
      {minutes(1), "1m0s"},
      {minutes(2) + milliseconds(3'500), "2m3.5s"},
      {minutes(4) + milliseconds(5'001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {hours(5) + minutes(6) + milliseconds(7'001), "5h6m7.001s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(-1), "-1ns"},
      {microseconds(-12), "-12\u00b5s"},
      {milliseconds(-850), "-850ms"},
      {seconds(-2), "-2s"},
      {-(minutes(2) + milliseconds(3'500)), "-2m3.5s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_duration(c.d), c.want) << c.d.count() << "ns";
  }
}

// Ties move away from zero: 2m30s to the minute gives 3m, and its negative -3m. 9e18 with step
// 5e18 leaves 4e18, more than half, but 10e18 does not fit, so the result is kMax. In the last row
// the remainder is one below 3 * 2^61; doubling it in int64_t to test for half would overflow.
TEST(RoundDuration, RoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    nanoseconds d;
    // Zero or negative leaves d unchanged, as the rows with steps -11 and 0 expect.
    nanoseconds m;
    nanoseconds want;
  } cases[] = {
      {nanoseconds(0), seconds(1), nanoseconds(0)},
      {minutes(1), nanoseconds(-11), minutes(1)},
      {minutes(1), nanoseconds(0), minutes(1)},
      {minutes(1), nanoseconds(1), minutes(1)},
      {minutes(2), minutes(1), minutes(2)},
      {minutes(2) + seconds(10), minutes(1), minutes(2)},
      {minutes(2) + seconds(30), minutes(1), minutes(3)},
      {minutes(2) + seconds(50), minutes(1), minutes(3)},
      {-minutes(1), nanoseconds(1), -minutes(1)},
      {-(minutes(2) + seconds(10)), minutes(1), -minutes(2)},
      {-(minutes(2) + seconds(30)), minutes(1), -minutes(3)},
      {-(minutes(2) + seconds(50)), minutes(1), -minutes(3)},
      {nanoseconds(1'499'999), milliseconds(1), milliseconds(1)},
      {nanoseconds(1'500'000), milliseconds(1), milliseconds(2)},
      {nanoseconds(-1'500'000), milliseconds(1), milliseconds(-2)},
      {milliseconds(1'250), milliseconds(100), milliseconds(1'300)},
      {milliseconds(1'249), milliseconds(100), milliseconds(1'200)},
      {nanoseconds(8'000'000'000'000'000'000), nanoseconds(3'000'000'000'000'000'000),
       nanoseconds(9'000'000'000'000'000'000)},
      {nanoseconds(9'000'000'000'000'000'000), nanoseconds(5'000'000'000'000'000'000), nanoseconds(kMax)},
      {nanoseconds(-8'000'000'000'000'000'000), nanoseconds(3'000'000'000'000'000'000),
       nanoseconds(-9'000'000'000'000'000'000)},
      {nanoseconds(-9'000'000'000'000'000'000), nanoseconds(5'000'000'000'000'000'000), nanoseconds(kMin)},
      {nanoseconds((int64_t{3} << 61) - 1), nanoseconds(int64_t{3} << 61), nanoseconds(int64_t{3} << 61)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_duration(c.d, c.m).count(), c.want.count()) << c.d.count() << " to " << c.m.count();
  }
}

}  // namespace
}  // namespace harlune
