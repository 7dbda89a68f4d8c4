#include "discovery/base_url.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "net/port_number.hpp"
#include "net/url_target.hpp"

namespace harlune::discovery {

namespace {
// Checks the URL parser lets through: it reads "http://host:port" as the host
// "host" followed by the path "port", and takes anything after the colon as
// a port. A path after an authority starts with "/", a port is digits.
bool wellFormed(const boost::urls::url_view& url) {
  std::string_view port = url.port();
  std::string_view path = url.encoded_path();
  // A name is used decoded, so "%23" would become a "#" in the Host header.
  if (url.host_type() == boost::urls::host_type::name && !net::is_host_name(url.host_name())) return false;
  // A port the client cannot connect to is refused here, with the user's
  // text; so is "host:" with nothing after the colon, which the client would
  // not send.
  if (url.has_port() && !net::parse_port_number(port)) return false;
  return !url.encoded_host().empty() && (path.empty() || path.front() == '/');
}
}  // namespace

Result<std::string> NormalizeBase(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return fail(Error::make("empty provider URL"));
  std::string full(trimmed);
  if (full.find("://") == std::string::npos) full = "http://" + full;

  auto parsed = boost::urls::parse_uri(full);
  if (!parsed || !wellFormed(*parsed)) {
    return fail(Error::make("invalid provider URL " + text::quote(full)));
  }
  const std::string scheme = text::to_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return fail(Error::make("provider URL " + text::quote(full) + " must be http or https"));
  }
  // The path stays percent-encoded: decoding it here would let an escaped
  // "?" or "#" change what the URL means once the base is extended.
  std::string base = scheme + "://";
  base += parsed->encoded_host_and_port();
  std::string_view path = parsed->encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  base += path;
  return base;
}

Error CheckProviderURLs(std::span<const std::string> urls) {
  for (const auto& url : urls) {
    if (auto base = NormalizeBase(url); !base) return base.error();
  }
  return {};
}

std::string hostPort(std::string_view base) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return {};
  return std::string(parsed->encoded_host_and_port());
}

}  // namespace harlune::discovery
