// The command-line entry: picks the command, parses the global flags, loads
// and resolves the configuration and dispatches. Returns the exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "completion/command_line.hpp"

namespace harlune::cli {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The command words run accepts and the flags each reads, from the same
// tables run parses with (for shell completion).
completion::CommandLine DescribeCommandLine();

}  // namespace harlune::cli
