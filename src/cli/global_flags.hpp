// The global flags of start, login, logout, status, models, endpoints and
// update, and the check of --dialect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/flags.hpp"
#include "config/config.hpp"

namespace harlune::cli {

// Registers every global flag on `set`, bound to the fields of `flags`.
void registerGlobalFlags(FlagSet& set, config::Flags& flags);

// The lower-cased dialect when `value` names one the command line accepts
// ("openai", "anthropic", "gemini", "ollama", "ollama-native" in any case);
// nullopt otherwise.
std::optional<std::string> dialectNorm(std::string_view value);

}  // namespace harlune::cli
