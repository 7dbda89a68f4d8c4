// Shared pieces of the console output tests: a fixed clock and local time
// zone, and an output stream to read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "ui/ui.hpp"

namespace harlune::ui::testing {

using std::chrono::system_clock;

// 2026-09-29T14:14:59.5Z, the instant every report in these tests is made.
inline system_clock::time_point fixed_now() {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(sys_days(year{2026} / 9 / 29).time_since_epoch() + hours(14) +
                                            minutes(14) + seconds(59) + milliseconds(500)));
}

// Sets an environment variable for the life of the object, then puts the
// previous value (or its absence) back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name(name) {
    if (const char* old = std::getenv(name)) previous = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    tzset();
  }
  ~ScopedEnv() {
    if (previous) setenv(name, previous->c_str(), 1);
    else unsetenv(name);
    tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name;
  std::optional<std::string> previous;
};

// A UI writing into a string, reading the clock `now` (fixed_now() unless a
// test moves it), with local time in UTC.
class UITest : public ::testing::Test {
 protected:
  std::unique_ptr<UI> make(bool json, bool color = false, bool verbose = false) {
    return New(out, json, color, verbose, [this] { return now; });
  }
  // Everything written so far; clears the stream for the next report.
  std::string take() {
    std::string s = out.str();
    out.str("");
    return s;
  }

  ScopedEnv tz{"TZ", "UTC"};
  std::ostringstream out;
  system_clock::time_point now = fixed_now();
};

}  // namespace harlune::ui::testing
