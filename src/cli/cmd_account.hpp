// `harlune login`: storing the agent token in the configuration file, with
// the prompt and environment to read it from given by the caller (tests).
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "config/config.hpp"

namespace harlune::cli {

// Shows the prompt and reads the answer: one line as typed, or nullopt when
// the user interrupted (askToken is the real one).
using TokenPrompt = std::function<std::optional<std::string>(std::string_view prompt)>;

// The exit code of a login interrupted at its prompt, as a shell reports a
// program ended by SIGINT.
inline constexpr int kLoginInterrupted = 130;

// The token comes from --token, else HARLUNE_TOKEN (both trimmed), else the
// answer to a prompt. --server, --endpoint (a slug, or a URL that names the
// server, with a notice) and --name are stored as given. 0 when the file was
// saved, kLoginInterrupted after an interrupt at the prompt, 1 otherwise.
int cmdLogin(const config::Flags& flags, config::File file, const std::string& configPath, const TokenPrompt& ask,
             std::ostream& out, std::ostream& err, const EnvLookup& env);

}  // namespace harlune::cli
