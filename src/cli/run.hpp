// The command-line entry: picks the command, parses the global flags, loads
// and resolves the configuration and dispatches. Returns the exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace harlune::cli {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace harlune::cli
