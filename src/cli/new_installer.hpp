// The installer for this machine, as the install command and the install
// offer of start use it.
#pragma once

#include <iosfwd>

#include "install/installer.hpp"

namespace harlune::cli {

// Real programs, the process environment, this system, the user's home,
// whether we run as root, the real hardware probe, standard input for
// answers, `out` and `err` for everything shown, and interactive when
// standard input and output are both terminals. The HTTP client and the
// time settings are left for the installer's defaults.
install::Installer newInstaller(std::ostream& out, std::ostream& err);

}  // namespace harlune::cli
