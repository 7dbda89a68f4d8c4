// Where newer versions of the agent come from, for the messages that tell
// users how to upgrade.
#pragma once

#include <string_view>

namespace harlune::config {

// The install scripts of the maker's download site.
inline constexpr std::string_view InstallScriptURL = "https://get.harlune.dev/cli/downloads/install.sh";
inline constexpr std::string_view InstallScriptPowerShellURL = "https://get.harlune.dev/cli/downloads/install.ps1";

// One line that builds the latest agent from its source archive on the same
// site with the project's own Makefile (which installs the build's packages
// first) and installs the program. The archive is unpacked into a folder of
// our naming, whatever its own top folder is called.
inline constexpr std::string_view BuildFromSourceCommand =
    "mkdir -p harlune-src && curl -fsSL https://get.harlune.dev/cli/downloads/harlune-src.tar.gz | tar xz -C "
    "harlune-src --strip-components=1 && make -C harlune-src build && sudo install -m 0755 "
    "harlune-src/build/harlune /usr/local/bin/harlune";

}  // namespace harlune::config
