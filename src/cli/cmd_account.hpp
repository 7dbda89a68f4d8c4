// `harlune login`: storing the agent token in the configuration file, with
// the input and environment to read it from given by the caller (tests).
#pragma once

#include <iosfwd>
#include <string>

#include "base/env.hpp"
#include "config/config.hpp"

namespace harlune::cli {

// The token comes from --token, else HARLUNE_TOKEN (both trimmed), else one
// line read from `in` after a prompt on `err`. --server, --endpoint (a slug,
// or a URL that names the server, with a notice) and --name are stored as
// given. 0 when the file was saved, 1 otherwise.
int cmdLogin(const config::Flags& flags, config::File file, const std::string& configPath, std::istream& in,
             std::ostream& out, std::ostream& err, const EnvLookup& env);

}  // namespace harlune::cli
