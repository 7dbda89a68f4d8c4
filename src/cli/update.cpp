/*
 * Prints one line with the commands for both install scripts, and returns 1 for failure.
 */
#include "cli/update.hpp"

#include <ostream>

namespace harlune::cli {

int cmdUpdate(std::ostream& err) {
  err << "self-update is not available yet; re-run the installer: curl -fsSL " << InstallScriptURL
      << " | sh  (Windows: irm " << InstallScriptPowerShellURL << " | iex)\n";
  return 1;
}

}  // namespace harlune::cli
