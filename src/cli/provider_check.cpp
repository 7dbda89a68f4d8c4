#include "cli/provider_check.hpp"

namespace harlune::cli {

// Accepts every value until the discovery subsystem supplies its rules.
std::optional<int> checkProviderFlags(const config::Flags&, std::ostream&) { return std::nullopt; }

}  // namespace harlune::cli
