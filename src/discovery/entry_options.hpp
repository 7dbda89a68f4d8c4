// The options the entry builds the discovery manager with.
#pragma once

#include "base/env.hpp"
#include "config/config.hpp"
#include "discovery/options.hpp"

namespace harlune::discovery {

// Manual URLs, NoDiscover and the forced dialect from the resolved
// configuration, OLLAMA_HOST from `env`, the well-known ports on 127.0.0.1;
// time limit and client are left to the manager's defaults.
Options OptionsFromConfig(const config::Config& cfg, const EnvLookup& env = process_env);

}  // namespace harlune::discovery
