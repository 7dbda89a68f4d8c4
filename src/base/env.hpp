// Environment lookup as a replaceable function, so that code reading
// variables can be exercised with a made-up environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace harlune {

// Name to value; the empty text means the variable is unset (a variable set
// to the empty text counts as unset too).
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process environment.
std::string process_env(std::string_view name);

}  // namespace harlune
