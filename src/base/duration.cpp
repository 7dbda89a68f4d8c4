#include "base/duration.hpp"

#include <cstdint>
#include <limits>

namespace harlune {

namespace {

// Writes the `prec` low decimal digits of v backwards ending at buf[w],
// dropping trailing zeros and the point when nothing is left; returns the new
// start and v without those digits.
size_t put_fraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t put_int(char* buf, size_t w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // Built from the right, like the digits of a number; 32 bytes hold the
  // longest span (-2562047h47m16.854775808s).
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // The magnitude as unsigned, so the most negative span needs no special case.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = put_fraction(buf, w, u, prec);
    w = put_int(buf, w, u);
  } else {
    buf[--w] = 's';
    w = put_fraction(buf, w, u, 9);
    w = put_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = put_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = put_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::chrono::nanoseconds round_duration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  using ns = std::chrono::nanoseconds;
  int64_t v = d.count();
  int64_t step = m.count();
  if (step <= 0) return d;
  int64_t r = v % step;  // same sign as v
  // r is below half of step when 2r < step; computed unsigned so 2r cannot overflow.
  auto less_than_half = [step](int64_t x) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(step);
  };
  int64_t out = 0;
  if (v < 0) {
    r = -r;
    if (less_than_half(r)) return ns(v + r);
    if (__builtin_sub_overflow(v, step - r, &out)) return ns(std::numeric_limits<int64_t>::min());
    return ns(out);
  }
  if (less_than_half(r)) return ns(v - r);
  if (__builtin_add_overflow(v, step - r, &out)) return ns(std::numeric_limits<int64_t>::max());
  return ns(out);
}

}  // namespace harlune
