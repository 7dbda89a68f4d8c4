/*
 * Ties the shared flags to the fields of one config::Flags, so that parsing the set fills the
 * struct directly, and checks a dialect word against a fixed list. The caller owns both objects,
 * and the struct has to stay alive for as long as the set parses into it.
 */
#include "cli/global_flags.hpp"

#include "base/text.hpp"
#include "modelapi/dialect_names.hpp"

namespace harlune::cli {

void registerGlobalFlags(FlagSet& set, config::Flags& flags) {
  set.string_var(flags.Token, "token", "agent token");
  set.string_var(flags.Name, "name", "machine name");
  set.list_var(flags.Providers, "provider", "provider URL (repeatable)");
  set.string_var(flags.Dialect, "dialect", "dialect");
  // Two names for one value: whichever comes later on the line wins.
  set.string_var(flags.Endpoint, "endpoint", "endpoint slug");
  set.string_var(flags.Endpoint, "e", "endpoint slug");
  set.string_var(flags.Server, "server", "tunnel server URL");
  set.string_var(flags.AppURL, "app-url", "web portal URL");
  set.bool_var(flags.NoDiscover, "no-discover", "skip probing well-known local ports");
  set.bool_var(flags.JSON, "json", "machine-readable output");
  set.bool_var(flags.Verbose, "verbose", "more output");
  set.string_var(flags.MetricsListen, "metrics-listen", "serve Prometheus metrics on this address (loopback unless named)");
}

std::optional<std::string> dialectNorm(std::string_view value) {
  static constexpr std::string_view accepted[] = {dialect::OpenAI, dialect::Anthropic, dialect::Gemini, "ollama",
                                                  dialect::OllamaNative};
  // Lower-casing first makes the match ignore case: "OpenAI" becomes "openai" and is returned in
  // that form. An empty value matches no name, so run calls this only when a dialect was given.
  std::string lower = text::to_lower(value);
  for (std::string_view name : accepted) {
    if (lower == name) return lower;
  }
  return std::nullopt;
}

}  // namespace harlune::cli
