/*
 * Builds the ordered list of base URLs that a scan probes, from the user's URLs, the OLLAMA_HOST
 * value and the local ports, in that order. The order matters because a base already in the list
 * is not added again, so the earlier source decides its hint and manual flag.
 */
#include "discovery/candidates.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include "discovery/base_url.hpp"

namespace harlune::discovery {

namespace {

// OLLAMA_HOST as Ollama itself reads it: a bind address of 0.0.0.0 means
// "this machine", and a missing port is Ollama's default.
std::string ollamaBase(std::string value) {
  if (auto pos = value.find("0.0.0.0"); pos != std::string::npos) value.replace(pos, 7, "127.0.0.1");
  auto base = NormalizeBase(value);
  if (!base) return {};
  auto parsed = boost::urls::parse_uri(*base);
  if (!parsed) return {};
  if (!parsed->port().empty()) return *base;
  boost::urls::url withPort(*parsed);
  withPort.set_port_number(OllamaDefaultPort);
  return std::string(withPort.buffer());
}

}  // namespace

std::string OllamaHostFromEnv(const EnvLookup& env) { return env("OLLAMA_HOST"); }

std::vector<candidate> candidates(const Options& opts) {
  std::vector<candidate> out;
  auto add = [&](std::string base, std::string_view hint, bool manual) {
    if (base.empty()) return;
    auto same = [&](const candidate& c) { return c.base == base; };
    if (std::find_if(out.begin(), out.end(), same) != out.end()) return;
    out.push_back(candidate{std::move(base), std::string(hint), manual});
  };

  for (const auto& url : opts.Manual) {
    if (auto base = NormalizeBase(url)) add(std::move(*base), {}, true);
  }
  if (opts.NoDiscover) return out;

  if (!opts.OllamaHost.empty()) add(ollamaBase(opts.OllamaHost), "Ollama", false);

  const std::string host = opts.Host.empty() ? std::string(DefaultHost) : opts.Host;
  auto local = [&](int port) { return "http://" + host + ":" + std::to_string(port); };
  // Tests whether the option is set, not whether it holds ports: an empty list probes no local
  // port.
  if (opts.Ports) {
    for (int port : *opts.Ports) add(local(port), {}, false);
  } else {
    for (const auto& row : WellKnownPorts) add(local(row.port), row.hint, false);
  }
  return out;
}

}  // namespace harlune::discovery
