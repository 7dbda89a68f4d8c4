// The update command: self-update is not built; it points at the installer.
#pragma once

#include <iosfwd>

#include "config/downloads.hpp"

namespace harlune::cli {

// Where the install scripts are published (shared with the tunnel's
// too-old-agent message).
using config::InstallScriptPowerShellURL;
using config::InstallScriptURL;

// Prints how to re-run the installer to `err`; returns 1.
int cmdUpdate(std::ostream& err);

}  // namespace harlune::cli
