// Merging flags, environment, file and defaults into one Config.
#include "config/config.hpp"
#include "config/internal.hpp"

#include "base/text.hpp"

#include <climits>
#include <unistd.h>

namespace harlune::config {

namespace {

constexpr std::string_view kFallbackName = "machine";

struct EndpointCandidate {
  std::string_view source;  // "flag", "env", "config"
  std::string_view value;
};

// The endpoint rule: slugs fill Endpoint (first one wins); URLs are the old
// way of naming the server and become server candidates with a notice.
// Every source is visited so that each URL yields its notice.
struct EndpointOutcome {
  // Views into the candidates' text, so flags, envEndpoint and file in Resolve must outlive them.
  std::string_view flagURL, envURL, configURL;
};

EndpointOutcome resolveEndpoint(std::initializer_list<EndpointCandidate> sources, Config& cfg) {
  EndpointOutcome urls;
  for (const EndpointCandidate& c : sources) {
    if (c.value.empty()) continue;
    if (!LooksLikeURL(c.value)) {
      if (cfg.Endpoint.empty()) {
        cfg.Endpoint = c.value;
        cfg.EndpointSource = c.source;
      }
      continue;
    }
    std::string url(c.value);
    if (c.source == "flag") {
      urls.flagURL = c.value;
      cfg.Notices.push_back("--endpoint " + url + " is deprecated: use --server " + url +
                            " (--endpoint now takes an endpoint slug)");
    } else if (c.source == "env") {
      urls.envURL = c.value;
      cfg.Notices.push_back("HARLUNE_ENDPOINT=" + url + " is deprecated: use HARLUNE_SERVER=" + url +
                            " (HARLUNE_ENDPOINT now takes an endpoint slug)");
    } else {
      // No notice for a URL from the file. Load has already moved such URLs through MigrateLegacy,
      // so this serves a File obtained another way.
      urls.configURL = c.value;
    }
  }
  return urls;
}

}  // namespace

std::string first(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character so that the end closes the final piece like a separator.
  // For "a, b", the comma yields "a", the space finds an empty piece and skips it, and the end
  // yields "b".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != ' ') continue;
    if (i > start) out.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

std::string SystemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer and the length one short of it keep the name terminated even when it is cut
  // off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Config Resolve(const Flags& flags, const EnvLookup& lookup, const File& file, const HostnameFunc& hostname) {
  Config cfg;
  const std::string envToken = lookup("HARLUNE_TOKEN");
  const std::string envName = lookup("HARLUNE_NAME");
  const std::string envServer = lookup("HARLUNE_SERVER");
  const std::string envEndpoint = lookup("HARLUNE_ENDPOINT");
  const std::string envAppURL = lookup("HARLUNE_APP_URL");
  const std::string envDialect = lookup("HARLUNE_DIALECT");
  const std::string envProviders = lookup("HARLUNE_PROVIDERS");

  // Empty counts as not given, so an empty flag or variable cannot blank out a stored token.
  cfg.Token = first({flags.Token, envToken, file.Token});

  cfg.Name = first({flags.Name, envName, file.Name});
  // The host name is asked for only when no source names the machine; an empty function is
  // skipped.
  if (cfg.Name.empty() && hostname) cfg.Name = hostname();
  if (cfg.Name.empty()) cfg.Name = kFallbackName;

  cfg.AppURL = first({flags.AppURL, envAppURL, file.AppURL, DefaultAppURL});
  while (cfg.AppURL.ends_with('/')) cfg.AppURL.pop_back();
  if (cfg.AppURL.empty()) cfg.AppURL = DefaultAppURL;  // "///" must not leave it empty

  cfg.Dialect = text::to_lower(first({flags.Dialect, envDialect, file.Dialect}));

  EndpointOutcome urls =
      resolveEndpoint({{"flag", flags.Endpoint}, {"env", envEndpoint}, {"config", file.Endpoint}}, cfg);
  // Each source's old-style URL ranks just below its own server setting but above the next source.
  // A URL in --endpoint therefore beats HARLUNE_SERVER, and one in HARLUNE_ENDPOINT beats the
  // file's server. Needs resolveEndpoint to have run first.
  cfg.Server = first({flags.Server, urls.flagURL, envServer, urls.envURL, file.Server, urls.configURL, DefaultServer});

  // The lists replace one another and are not merged. A variable holding only separators, such as
  // ",", still wins and gives an empty list.
  if (!flags.Providers.empty()) {
    cfg.Providers = flags.Providers;
  } else if (!envProviders.empty()) {
    cfg.Providers = splitList(envProviders);
  } else {
    cfg.Providers = file.Providers;
  }

  // Copied as it stands, so it is empty unless EnsureMachineID or the file has already filled it.
  cfg.MachineID = file.MachineID;
  cfg.NoDiscover = flags.NoDiscover;
  cfg.JSON = flags.JSON;
  cfg.Verbose = flags.Verbose;
  cfg.MetricsListen = flags.MetricsListen;
  return cfg;
}

}  // namespace harlune::config
