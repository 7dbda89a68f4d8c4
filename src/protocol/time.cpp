#include "protocol/time.hpp"

#include <cmath>
#include <ctime>
#include <limits>

#include "base/text.hpp"
#include "base/time_text.hpp"

namespace harlune::protocol {

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

// The whole seconds the clock can hold on either side of the epoch (with
// room for a fraction).
constexpr std::int64_t kMaxSeconds = std::chrono::duration_cast<seconds>(Clock::duration::max()).count() - 1;
constexpr std::int64_t kMinSeconds = -kMaxSeconds;

// Seconds east of UTC of the local time zone at `secs` since the epoch; 0
// when the C library cannot tell (or its time_t is too small for the date).
int local_offset(std::int64_t secs) {
  if (secs < std::numeric_limits<std::time_t>::min() || secs > std::numeric_limits<std::time_t>::max()) return 0;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Error parse_error(std::string_view text, std::string_view why) {
  return Error::make("parsing time " + text::quote(text) + ": " + std::string(why));
}

// A run of exactly `n` digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// 0001-01-01T00:00:00Z, the zero time, in seconds since the Unix epoch.
constexpr std::int64_t kZeroTimeSeconds = -62135596800;

// A time from whole seconds since the epoch and nanoseconds (0 to 999999999).
Time make_time(std::int64_t secs, std::int64_t nanos, int offset) {
  if (secs == kZeroTimeSeconds && nanos == 0) return Time{};
  Time t;
  t.OffsetSeconds = offset;
  if (secs > kMaxSeconds) {
    t.At = Clock::time_point::max();
  } else if (secs < kMinSeconds) {
    t.At = Clock::time_point::min();
  } else {
    t.At = Clock::time_point(std::chrono::duration_cast<Clock::duration>(seconds(secs) + std::chrono::nanoseconds(nanos)));
  }
  return t;
}

Result<Time> from_number(double value) {
  // NaN and the infinities (the JSON reader makes an infinity of a number
  // such as 1e999) name no point in time, and NaN has no integer value.
  if (!std::isfinite(value)) {
    std::string_view text = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
    return fail(Error::make("invalid timestamp " + text::quote(text)));
  }
  // Below 1e11 the number counts seconds, from there on milliseconds (a
  // seconds count that large lies thousands of years ahead). Counts beyond
  // what int64 holds are pinned just outside the clock's range.
  std::int64_t secs, nanos = 0;
  if (value < 1e11) {
    double whole = std::trunc(value);
    secs = whole < static_cast<double>(kMinSeconds) ? kMinSeconds - 1 : static_cast<std::int64_t>(whole);
  } else {
    double ms = std::trunc(value);
    if (ms >= 9e18) {
      secs = kMaxSeconds + 1;
    } else {
      auto whole = static_cast<std::int64_t>(ms);
      secs = whole / 1000;
      nanos = whole % 1000 * 1'000'000;
    }
  }
  return make_time(secs, nanos, local_offset(secs));
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, day) || s.size() < 11 || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return fail(parse_error(s, "not in the form YYYY-MM-DDTHH:MM:SSZ"));
  }
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return fail(parse_error(s, "missing digits after the decimal point"));
    for (; kept < 9; ++kept) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return fail(parse_error(s, "bad time zone offset"));
    }
    if (oh > 23 || om > 59) return fail(parse_error(s, "time zone offset out of range"));
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail(parse_error(s, "missing time zone offset"));
  }
  if (pos != s.size()) return fail(parse_error(s, "extra text after the time zone"));

  using namespace std::chrono;
  if (month < 1 || month > 12) return fail(parse_error(s, "month out of range"));
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return fail(parse_error(s, "day out of range"));
  if (hour > 23) return fail(parse_error(s, "hour out of range"));
  if (minute > 59) return fail(parse_error(s, "minute out of range"));
  if (second > 59) return fail(parse_error(s, "second out of range"));

  std::int64_t secs = std::int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 +
                      second - offset;
  return make_time(secs, nanos, offset);
}

Result<Time> DecodeTime(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null: return Time{};
    case bj::kind::string: {
      const auto& s = value.get_string();
      if (s.empty()) return Time{};
      return ParseRFC3339(std::string_view(s));
    }
    case bj::kind::int64: return from_number(static_cast<double>(value.get_int64()));
    case bj::kind::uint64: return from_number(static_cast<double>(value.get_uint64()));
    case bj::kind::double_: return from_number(value.get_double());
    default: return fail(Error::make("invalid timestamp " + text::quote(json::write(value))));
  }
}

bj::value EncodeTime(const Time& t) {
  if (!t.At) return nullptr;
  return bj::value(bj::string_view(format_rfc3339_utc(*t.At, TimePrecision::Seconds)));
}

std::string FormatRFC3339Nano(const Time& t) {
  if (!t.At) return {};
  return format_rfc3339(*t.At, t.OffsetSeconds, TimePrecision::Nanoseconds);
}

}  // namespace harlune::protocol
