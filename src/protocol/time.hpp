// Points in time as the tunnel server writes them in JSON: an RFC 3339 string,
// a number of seconds or milliseconds since the Unix epoch, or nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace harlune::protocol {

namespace bj = boost::json;

struct Time {
  // Unset means "no time given".
  std::optional<std::chrono::system_clock::time_point> At;
  // Seconds east of UTC in which the time was written (the local zone's
  // offset for numeric values). Only affects how the time is shown.
  int OffsetSeconds = 0;

  bool IsZero() const { return !At.has_value(); }
  bool operator==(const Time&) const = default;
};

// Reads a JSON value: null, "" -> unset; a string -> RFC 3339 (offset or "Z"
// required, fraction optional, offset kept); a number below 1e11 -> seconds,
// otherwise milliseconds, the fraction truncated toward zero; anything else
// -> "invalid timestamp <quoted text>". The zero time of Go servers,
// 0001-01-01T00:00:00Z, means "not set" as well. Times outside the clock's
// range (about 1678 to 2262) are held as its earliest or latest point, so
// comparisons with the present stay right.
Result<Time> DecodeTime(const bj::value& value);

// An RFC 3339 timestamp; errors read "parsing time <quoted text>: <why>".
Result<Time> ParseRFC3339(std::string_view text);

// The wire form: the time in UTC, whole seconds, suffix "Z"
// ("2024-05-01T08:00:00Z"). An unset time is written as null.
bj::value EncodeTime(const Time& t);

// RFC 3339 in the offset the time carries, with the fraction of a second in
// nanoseconds, trailing zeros dropped and left out when zero
// ("2024-05-01T10:00:00.75+02:00"). An unset time gives "".
std::string FormatRFC3339Nano(const Time& t);

}  // namespace harlune::protocol
