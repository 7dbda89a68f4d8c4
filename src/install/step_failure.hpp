// How a failed plan step is reported: its title, the command's own words
// where it said something, and a hint only where the words call for one.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "install/step.hpp"

namespace harlune::install {

// "<title> failed: <cause>", or "<title> failed: <what the command said>
// (<cause>)" when `said` (the end of its error output) holds a line worth
// quoting. A docker step whose words (or cause) say that the daemon cannot
// be reached or access was denied gets the hint about the daemon and the
// docker group; other docker failures (a port in use, a name taken) speak
// for themselves.
Error StepFailed(const Step& step, const Error& cause, std::string_view said);

// The line of a command's error output that says what went wrong: the first
// one that mentions an error, else the first that is not a pointer to help
// text; terminal-safe and at most a few hundred bytes. Empty when none.
std::string FailureLine(std::string_view said);

}  // namespace harlune::install
