// The update command: self-update is not built; it points at the installer.
#pragma once

#include <iosfwd>
#include <string_view>

namespace harlune::cli {

// Where the install scripts are published.
inline constexpr std::string_view InstallScriptURL = "https://get.harlune.dev/cli/downloads/install.sh";
inline constexpr std::string_view InstallScriptPowerShellURL = "https://get.harlune.dev/cli/downloads/install.ps1";

// Prints how to re-run the installer to `err`; returns 1.
int cmdUpdate(std::ostream& err);

}  // namespace harlune::cli
