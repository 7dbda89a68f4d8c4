// Points in time as RFC 3339 text.
#pragma once

#include <chrono>
#include <string>

namespace harlune {

enum class TimePrecision { Seconds, Nanoseconds };

// `t` in UTC as RFC 3339 with the zone written "Z": "2026-09-29T14:14:59Z".
// With Nanoseconds the fraction of the second follows without trailing zeros
// and is left out when zero ("...T14:14:59.5Z"); with Seconds it is dropped.
// Independent of the C library's time_t, so dates after 2038 are right on
// 32-bit systems too.
// Every point the clock can hold formats, its first and last day included.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t,
                               TimePrecision precision = TimePrecision::Seconds);

// `t` as the wall clock reads `offsetSeconds` east of UTC, with that offset
// written "+hh:mm" or "-hh:mm", or "Z" when it is zero:
// "2024-05-01T10:00:00.75+02:00". The seconds of an offset (historic local
// mean times have them) are dropped from both, so the text still names `t`.
std::string format_rfc3339(std::chrono::system_clock::time_point t, int offsetSeconds,
                           TimePrecision precision = TimePrecision::Seconds);

// HH:MM:SS of `t` in the local time zone (UTC when the C library cannot
// represent `t`, as with a 32-bit time_t after 2038): the time stamp of
// console lines.
std::string format_local_clock(std::chrono::system_clock::time_point t);

}  // namespace harlune
