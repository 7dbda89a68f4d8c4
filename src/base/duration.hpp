// Time spans as users read them: "0s", "850ms", "1.5ms", "12µs", "1.234s",
// "2m3.5s", "1h0m5s", "-2s", the same text Go's time.Duration prints.
#pragma once

#include <chrono>
#include <string>

namespace harlune {

// The shortest exact text of `d`: spans under a second in the largest of
// ms, µs (U+00B5) and ns whose leading digit is not zero; longer spans as
// hours, minutes and seconds; fractions without trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

// `d` rounded to the nearest multiple of `m`, halves away from zero; `d`
// unchanged when m <= 0. Saturates at the limits instead of overflowing.
std::chrono::nanoseconds round_duration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

}  // namespace harlune
