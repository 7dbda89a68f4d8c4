#include "base/time_text.hpp"

#include <cstdint>
#include <ctime>
#include <limits>

namespace harlune {

namespace {

void put_digits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  if (v < 0) out += '-';
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

void two_digits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

using Clock = std::chrono::system_clock;
static_assert(Clock::period::num == 1 && 1'000'000'000 % Clock::period::den == 0,
              "the clock ticks in a whole fraction of a second");

// Whole seconds since the epoch (rounded down) and the nanoseconds past
// them, from the raw tick count: going through chrono's floor<days> would
// step below the clock's first point on its first day.
void split_seconds(Clock::time_point t, std::int64_t& secs, std::int64_t& nanos) {
  constexpr std::int64_t ticksPerSecond = Clock::period::den;
  std::int64_t ticks = t.time_since_epoch().count();
  secs = ticks / ticksPerSecond;
  std::int64_t rest = ticks % ticksPerSecond;
  if (rest < 0) {
    rest += ticksPerSecond;
    --secs;
  }
  nanos = rest * (1'000'000'000 / ticksPerSecond);
}

}  // namespace

std::string format_local_clock(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  int64_t count = secs.time_since_epoch().count();
  std::tm tm{};
  bool ok = false;
  if (count >= std::numeric_limits<std::time_t>::min() && count <= std::numeric_limits<std::time_t>::max()) {
    std::time_t tt = static_cast<std::time_t>(count);
    ok = localtime_r(&tt, &tm) != nullptr;
  }
  if (!ok) {
    hh_mm_ss<seconds> hms{secs - floor<days>(secs)};
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
  }
  std::string out;
  out.reserve(8);
  two_digits(out, tm.tm_hour);
  out += ':';
  two_digits(out, tm.tm_min);
  out += ':';
  two_digits(out, tm.tm_sec);
  return out;
}

std::string format_rfc3339(Clock::time_point t, int offsetSeconds, TimePrecision precision) {
  using namespace std::chrono;
  std::int64_t secs, frac;
  split_seconds(t, secs, frac);
  // Only whole minutes of the offset can be written, so only they move the
  // wall clock: the text then names exactly the instant `t` (to the second).
  const std::int64_t offsetMinutes = offsetSeconds / 60;
  secs += offsetMinutes * 60;  // far from the int64 limits: the clock spans about 2^34 seconds
  std::int64_t dayNumber = secs / 86400;
  std::int64_t secOfDay = secs % 86400;
  if (secOfDay < 0) {
    secOfDay += 86400;
    --dayNumber;
  }
  year_month_day ymd{sys_days(days(dayNumber))};
  std::string out;
  out.reserve(40);
  put_digits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  put_digits(out, secOfDay / 3600, 2);
  out += ':';
  put_digits(out, secOfDay / 60 % 60, 2);
  out += ':';
  put_digits(out, secOfDay % 60, 2);
  if (precision == TimePrecision::Nanoseconds && frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    put_digits(out, frac, width);
  }
  if (offsetMinutes == 0) {
    out += 'Z';
    return out;
  }
  out += offsetMinutes < 0 ? '-' : '+';
  std::int64_t minutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  put_digits(out, minutes / 60, 2);
  out += ':';
  put_digits(out, minutes % 60, 2);
  return out;
}

std::string format_rfc3339_utc(Clock::time_point t, TimePrecision precision) {
  return format_rfc3339(t, 0, precision);
}

}  // namespace harlune
