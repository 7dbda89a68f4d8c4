/*
 * Turns a rejected --provider list into a printed message and exit code 2, which run returns
 * unchanged.
 */
#include "cli/provider_check.hpp"

#include <ostream>

#include "discovery/base_url.hpp"

namespace harlune::cli {

std::optional<int> checkProviderFlags(const config::Flags& flags, std::ostream& err) {
  if (Error rejected = discovery::CheckProviderURLs(flags.Providers)) {
    err << rejected.message() << "\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace harlune::cli
