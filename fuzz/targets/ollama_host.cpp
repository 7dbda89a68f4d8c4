// OLLAMA_HOST as discovery and the installer read it. The input is the
// variable's value and, after a newline, one manual provider URL. Every base
// URL either of them makes must name a host the HTTP client can send, and
// normalise to a stable form.
#include "base/text.hpp"
#include "discovery/base_url.hpp"
#include "discovery/candidates.hpp"
#include "fuzz_target.hpp"
#include "install/runners.hpp"
#include "net/url_target.hpp"

using namespace harlune;

static void checkBase(const std::string& base, std::string_view from) {
  // The port is not checked on the way (a port out of range fails at the
  // request), but the host must be one the client can send.
  if (auto target = net::parse_target(base); !target) {
    FUZZ_CHECK(target.error().message().find("invalid host") == std::string::npos,
               std::string(from) + " -> " + base + ": " + target.error().message());
    return;  // refused at the request, as it would be when normalised
  }
  // The installer keeps the scheme it was given, as Ollama does; one that is
  // not http or https is refused by the client when the base is used.
  const std::string scheme = text::to_lower(base.substr(0, base.find("://")));
  if (scheme != "http" && scheme != "https") return;
  auto normal = discovery::NormalizeBase(base);
  FUZZ_CHECK(normal && *normal == discovery::NormalizeBase(*normal).value_or(""), std::string(from) + " -> " + base);
}

FUZZ_TARGET(ollama_host) {
  fuzz::Reader in{input};
  std::string_view value = in.next();
  std::string_view manual = in.rest;

  checkBase(install::OllamaBase(value), value);
  discovery::Options opts;
  opts.OllamaHost = std::string(value);
  opts.Manual = {std::string(manual)};
  opts.Ports = std::vector<int>{11434};
  for (const auto& c : discovery::candidates(opts)) checkBase(c.base, value);
}
