/*
 * Checks how timestamps are read from JSON numbers and strings, and how they are written back.
 * Numbers go through DecodeTime, which picks seconds or milliseconds by size, and strings follow
 * the RFC 3339 rules of ParseRFC3339. EncodeTime writes UTC whole seconds, while FormatRFC3339Nano
 * keeps the offset and the fraction. The later tests cover instants at or past the ends of the
 * clock, and numbers that name no time.
 */
#include "protocol/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace harlune::protocol {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed decode it returns an unset time, so callers that go on to read At check it first.
Time decode(std::string_view jsonText) {
  auto v = json::parse(jsonText);
  EXPECT_TRUE(v) << jsonText;
  auto t = DecodeTime(*v);
  EXPECT_TRUE(t) << jsonText << ": " << t.error().message();
  return t ? *t : Time{};
}

Clock::time_point unix_ms(std::int64_t ms) { return Clock::time_point(milliseconds(ms)); }

// The limit itself counts as milliseconds: 99999999999 is read as seconds, and 100000000000 as
// milliseconds.
TEST(Time, NumbersBelow1e11AreSecondsOthersMilliseconds) {
  struct Case {
    const char* json;
    Clock::time_point want;
  } cases[] = {
      {"1700000000", unix_ms(1'700'000'000'000)},
      {"1700000000000", unix_ms(1'700'000'000'000)},
      {"1700000000.999", unix_ms(1'700'000'000'000)},    // fraction of a second dropped
      {"1700000000123.9", unix_ms(1'700'000'000'123)},   // fraction of a millisecond dropped
      {"100000000000", unix_ms(100'000'000'000)},        // the first millisecond value: 1973
      {"-1.5", unix_ms(-1000)},                          // truncation toward zero
      {"0", unix_ms(0)},
      {"99999999999", Clock::time_point::max()},  // seconds, far beyond the clock: held at its end
      {"1e300", Clock::time_point::max()},
      {"-1e300", Clock::time_point::min()},
  };
  for (const auto& c : cases) {
    Time t = decode(c.json);
    ASSERT_TRUE(t.At) << c.json;
    EXPECT_EQ(*t.At, c.want) << c.json;
  }
}

TEST(Time, SecondsAndMillisecondsAgreeFromOneHundredMillionSeconds) {
  // The first value is the smallest for which this holds: 100'000'000 times 1000 is exactly 1e11,
  // the first number read as milliseconds. Anything smaller would still be read as seconds after
  // the multiplication.
  for (std::int64_t n : {100'000'000LL, 1'700'000'000LL, 4'102'444'800LL, 9'000'000'000LL}) {
    Time s = decode(std::to_string(n));
    Time ms = decode(std::to_string(n * 1000));
    ASSERT_TRUE(s.At && ms.At) << n;
    EXPECT_EQ(*s.At, *ms.At) << n;
    EXPECT_EQ(*s.At, Clock::time_point(seconds(n)));
  }
}

TEST(Time, EmptyValuesLeaveTheTimeUnset) {
  // The last two strings name the same instant, so it is the instant that means "unset", not one
  // particular spelling.
  for (const char* in : {"null", "\"\"", "\"0001-01-01T00:00:00Z\"", "\"0001-01-01T02:00:00+02:00\""}) {
    EXPECT_TRUE(decode(in).IsZero()) << in;
  }
}

TEST(Time, NonNumberNonStringValuesAreInvalid) {
  // The message quotes the value's JSON text, and quotes inside that text are escaped in turn.
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {"true", "invalid timestamp \"true\""},
      {"false", "invalid timestamp \"false\""},
      {"[1]", "invalid timestamp \"[1]\""},
      {"{\"a\":1}", "invalid timestamp \"{\\\"a\\\":1}\""},
  };
  for (const auto& c : cases) {
    auto t = DecodeTime(*json::parse(c.json));
    ASSERT_FALSE(t) << c.json;
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(Time, ParsesRFC3339AndKeepsTheOffset) {
  // The offset is subtracted to reach UTC: 02:30 at -05:30 is 08:00Z, with an offset of -(5*3600 +
  // 30*60) = -19800 seconds. Half a second before 1970 must come out as -500'000'000 ns, so the
  // fraction is added to the earlier second, not taken from it.
  struct Case {
    const char* text;
    std::int64_t unixNanos;
    int offset;
  } cases[] = {
      {"2024-05-01T10:00:00.75+02:00", 1714550400'750'000'000LL, 7200},
      {"2024-05-01T08:00:00Z", 1714550400'000'000'000LL, 0},
      {"2024-05-01T08:00:00.123456789123Z", 1714550400'123'456'789LL, 0},  // digits past ns dropped
      {"2024-05-01T02:30:00-05:30", 1714550400'000'000'000LL, -19800},
      {"2024-02-29T00:00:00Z", 1709164800'000'000'000LL, 0},
      {"1969-12-31T23:59:59.5Z", -500'000'000LL, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    ASSERT_TRUE(t->At);
    EXPECT_EQ(t->At->time_since_epoch(), std::chrono::nanoseconds(c.unixNanos)) << c.text;
    EXPECT_EQ(t->OffsetSeconds, c.offset) << c.text;
  }
}

TEST(Time, RejectsMalformedRFC3339) {
  // The day is checked against the year, so February 29 fails in 2023 although 2024 accepts it
  // above. Second 60 is refused too, which rules out leap seconds.
  for (const char* text : {"2024-05-01T08:00:00", "2024-05-01 08:00:00Z", "2024-13-01T08:00:00Z",
                           "2023-02-29T08:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T08:60:00Z",
                           "2024-05-01T08:00:60Z", "2024-05-01T08:00:00.Z", "2024-05-01T08:00:00+0200",
                           "2024-05-01T08:00:00+24:00", "2024-05-01T08:00:00Zjunk", "24-05-01T08:00:00Z",
                           "tomorrow"}) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t) << text;
    // rfind with position 0 matches at the start only, so the reason after the colon may change
    // freely.
    EXPECT_EQ(t.error().message().rfind(std::string("parsing time \"") + text + "\": ", 0), 0u)
        << t.error().message();
  }
  // Through the JSON decoder the same error comes back.
  auto t = DecodeTime(*json::parse("\"2024-05-01\""));
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("parsing time \"2024-05-01\""), std::string::npos);
}

TEST(Time, EncodesAsUTCWholeSecondsWithZ) {
  auto t = ParseRFC3339("2024-05-01T10:00:00.75+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(json::write(EncodeTime(*t)), "\"2024-05-01T08:00:00Z\"");
  // An unset time is written as null, which decodes to unset again.
  EXPECT_EQ(json::write(EncodeTime(Time{})), "null");
  // Before 1970 the second is the one the instant falls in, not the one after it.
  EXPECT_EQ(json::write(EncodeTime(*ParseRFC3339("1969-12-31T23:59:59.5Z"))), "\"1969-12-31T23:59:59Z\"");
}

TEST(Time, EncodedTimeDecodesToTheSameInstant) {
  Time t;
  // A whole second, because encoding drops fractions. Only the instant is compared below, as the
  // text is in UTC and cannot carry an offset.
  t.At = Clock::time_point(seconds(1'714'550'400));
  auto back = DecodeTime(EncodeTime(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->At, t.At);
}

TEST(Time, FormatsNanosecondsInItsOwnOffset) {
  // Trailing zeros of the fraction are not written, and a zero offset always comes out as Z, even
  // when the input said +00:00.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T10:00:00.75+02:00", "2024-05-01T10:00:00.75+02:00"},
      {"2024-05-01T02:30:00-05:30", "2024-05-01T02:30:00-05:30"},
      {"2024-05-01T08:00:00.000000001Z", "2024-05-01T08:00:00.000000001Z"},
      {"2024-05-01T08:00:00+00:00", "2024-05-01T08:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out);
  }
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "");
}

// Dates past either end of the clock are held at that end; what they are held
// as must format, and the formatted text must read back as the same time.
TEST(Time, TimesBeyondTheClockFormatAndReadBackAlike) {
  // Not all of these are out of range. 2262-04-12T10:00:00+11:00 is 23:00Z on the day before,
  // still inside the clock, but its local time lies past the end, so adding the offset to the
  // clock value would overflow.
  for (const char* in : {"\"1000-01-01T00:00:00Z\"", "\"1677-09-21T00:30:00Z\"", "-1e300",
                         "\"2262-04-12T10:00:00+11:00\"", "\"9999-12-31T23:59:59-23:59\"", "1e300"}) {
    SCOPED_TRACE(in);
    Time t = decode(in);
    ASSERT_TRUE(t.At);
    std::string text = FormatRFC3339Nano(t);
    auto again = ParseRFC3339(text);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, t) << text;
    // Both ends of the clock have a fraction, which the JSON form cannot hold. At the low end
    // 00:12:43Z lies before the start and is held there again. At the high end, plain truncation
    // would land short of the end and fail here.
    auto wire = DecodeTime(EncodeTime(t));
    ASSERT_TRUE(wire) << wire.error().message();
    EXPECT_EQ(wire->At, t.At);
  }
  EXPECT_EQ(FormatRFC3339Nano(decode("\"2262-04-12T10:00:00+11:00\"")), "2262-04-12T10:00:00+11:00");
  EXPECT_EQ(FormatRFC3339Nano(decode("\"1000-01-01T00:00:00Z\"")), "1677-09-21T00:12:43.145224192Z");
}

// A number beyond the range of a double is read as an infinity; neither it
// nor NaN names a point in time.
TEST(Time, NonFiniteNumbersAreInvalid) {
  // Built as values directly, since JSON text has no way to write NaN.
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto t = DecodeTime(bj::value(d));
    ASSERT_FALSE(t) << d;
    EXPECT_EQ(t.error().message().rfind("invalid timestamp ", 0), 0u) << t.error().message();
  }
  auto parsed = json::parse("1e999");
  // Parsing succeeds, so the refusal has to come from DecodeTime.
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(DecodeTime(*parsed)) << json::write(*parsed);
}

}  // namespace
}  // namespace harlune::protocol
