// Finding a program on the executable search path, like a shell does.
#pragma once

#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"

namespace harlune {

// The path of the executable `name`. A name containing "/" is checked as it
// stands; otherwise each absolute directory of PATH (as `env` reports it) is
// tried in order. Relative and empty PATH entries are skipped, so a program
// is never picked up from whatever the current directory happens to be.
// Not found: `exec: "<name>": executable file not found in $PATH`.
Result<std::string> look_path(std::string_view name, const EnvLookup& env = process_env);

}  // namespace harlune
