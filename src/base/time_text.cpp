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

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t, TimePrecision precision) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{ns - day};
  std::string out;
  out.reserve(32);
  put_digits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  put_digits(out, hms.hours().count(), 2);
  out += ':';
  put_digits(out, hms.minutes().count(), 2);
  out += ':';
  put_digits(out, hms.seconds().count(), 2);
  int64_t frac = hms.subseconds().count();
  if (precision == TimePrecision::Nanoseconds && frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    put_digits(out, frac, width);
  }
  out += 'Z';
  return out;
}

}  // namespace harlune
