// The check of --provider values at the entry, before the configuration is
// read. The discovery subsystem owns the rules.
#pragma once

#include <iosfwd>
#include <optional>

#include "config/config.hpp"

namespace harlune::cli {

// nullopt when every --provider value is acceptable; otherwise the
// rejection has been printed to `err` and the result is the exit code.
std::optional<int> checkProviderFlags(const config::Flags& flags, std::ostream& err);

}  // namespace harlune::cli
