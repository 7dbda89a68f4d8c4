/*
 * Copies the settings over unchanged; URLs are normalised and the dialect name resolved later,
 * when a scan reads them.
 */
#include "discovery/entry_options.hpp"

namespace harlune::discovery {

Options OptionsFromConfig(const config::Config& cfg, const EnvLookup& env) {
  Options opts;
  opts.Manual = cfg.Providers;
  opts.NoDiscover = cfg.NoDiscover;
  opts.Dialect = cfg.Dialect;
  opts.OllamaHost = OllamaHostFromEnv(env);
  opts.Host = std::string(DefaultHost);
  return opts;
}

}  // namespace harlune::discovery
