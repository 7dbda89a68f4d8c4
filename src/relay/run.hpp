// The entry of harlune-relay: flags, configuration, the event loop, the
// signals that stop it and SIGHUP, which reloads the configuration file. Exit codes: 0 after a clean stop, 1 when the relay
// could not start (configuration, address in use, TLS files), 2 for a usage
// error.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "completion/command_line.hpp"

namespace harlune::relay {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The flags run reads, from the table it parses with (for shell completion).
completion::CommandLine DescribeCommandLine();

// The usage text of --help and of usage errors.
const std::string& UsageText();

}  // namespace harlune::relay
