// URLs from the configuration, the command line and a local server's
// redirects. The input is "<url>\n<Location>". A parsed URL rebuilt from its
// parts parses to the same parts; NormalizeBase is idempotent; a resolved
// redirect parses like any other URL.
#include "discovery/base_url.hpp"
#include "fuzz_target.hpp"
#include "net/redirect.hpp"
#include "net/url_target.hpp"

using namespace harlune;

static void checkTarget(std::string_view url, bool websocket) {
  auto t = net::parse_target(url, websocket);
  if (!t) return;
  FUZZ_CHECK(!t->host.empty() && t->port != 0 && t->target.starts_with('/'), std::string(url));
  for (unsigned char c : t->hostHeader + t->target) FUZZ_CHECK(c > 0x20 && c < 0x7f, std::string(url));
  if (t->host.find(':') == std::string::npos && !net::is_host_name(t->host)) {
    // Not a name: then it is an IPv4 address.
    FUZZ_CHECK(t->host.find_first_not_of("0123456789.") == std::string::npos, t->host);
  }
  std::string rebuilt = t->scheme + "://" + t->hostHeader + t->target;
  auto again = net::parse_target(rebuilt, websocket);
  FUZZ_CHECK(again, rebuilt + ": " + again.error().message());
  FUZZ_CHECK(again->host == t->host && again->port == t->port && again->target == t->target &&
                 again->hostHeader == t->hostHeader && again->poolKey == t->poolKey,
             std::string(url) + " -> " + rebuilt);
}

FUZZ_TARGET(url) {
  fuzz::Reader in{input};
  std::string_view url = in.next();
  std::string_view location = in.rest;

  checkTarget(url, false);
  checkTarget(url, true);
  if (auto base = discovery::NormalizeBase(url)) {
    auto twice = discovery::NormalizeBase(*base);
    FUZZ_CHECK(twice && *twice == *base, *base);
    checkTarget(*base, false);
    FUZZ_CHECK(net::parse_target(*base), *base + " does not parse as a target");
  }
  if (auto next = net::resolve_location(url, location)) checkTarget(*next, false);
}
