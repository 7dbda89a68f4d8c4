#include "net/url_target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.hpp"
#include "net/port_number.hpp"

namespace harlune::net {

namespace {
// "digits.digits.digits.digits" at the start of `name`, whatever follows.
// The URL parser reads such a text as an IPv4 address and what follows it as
// the path, so a name like this, once decoded from "%37.0.0.1b", would be
// read as another host when the URL is written out and parsed again.
bool startsWithDottedQuad(std::string_view name) {
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= name.size() || name[at] != '.') return false;
      ++at;
    }
    std::size_t digits = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == digits) return false;
  }
  return true;
}
}  // namespace

bool is_host_name(std::string_view name) {
  if (name.empty() || startsWithDottedQuad(name)) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string Target::address() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(port);
  return out;
}

Result<Target> parse_target(std::string_view url, bool websocket) {
  auto bad = [&](std::string why) { return fail(Error::make("parse " + text::quote(url) + ": " + why)); };
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    // A fragment is not part of an absolute-URI; parse it as a URI instead.
    auto withFragment = boost::urls::parse_uri(url);
    if (!withFragment) return bad("invalid URL");
    parsed = withFragment;
  }
  boost::urls::url_view u = *parsed;

  Target t;
  t.scheme = text::to_lower(u.scheme());
  std::uint16_t defaultPort = 0;
  if (!websocket && t.scheme == "http") defaultPort = 80;
  else if (!websocket && t.scheme == "https") defaultPort = 443, t.tls = true;
  else if (websocket && t.scheme == "ws") defaultPort = 80;
  else if (websocket && t.scheme == "wss") defaultPort = 443, t.tls = true;
  else return bad("unsupported protocol scheme " + text::quote(u.scheme()));

  if (!u.has_authority() || u.encoded_host().empty()) return bad("no host in URL");
  if (u.has_userinfo()) return bad("credentials in the URL are not supported");

  switch (u.host_type()) {
    case boost::urls::host_type::ipv6: t.host = u.host_ipv6_address().to_string(); break;
    case boost::urls::host_type::ipv4: t.host = u.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::name:
      // The name is percent-decoded: what it decodes to must still be a host
      // name, or "%23", "%3A" and friends would reach the Host header and
      // the resolver as "#" or ":".
      t.host = text::to_lower(u.host_name());
      if (!is_host_name(t.host)) return bad("invalid host " + text::quote(t.host));
      break;
    default: return bad("unsupported host");
  }

  t.port = defaultPort;
  if (u.has_port()) {
    auto port = parse_port_number(u.port());
    if (!port) return bad("invalid port " + text::quote(u.port()));
    t.port = *port;
  }

  std::string hostText = u.host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.hostHeader = hostText;
  if (u.has_port()) t.hostHeader += ":" + std::string(u.port());

  // After a host the path is empty or starts with "/". The URL parser also
  // takes "http://1.2.3.4b/" as the address 1.2.3.4 and the path "b/"; that
  // URL names no host we could connect to, so it is refused.
  std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') {
    std::string written(u.encoded_host_and_port());
    written += path.substr(0, path.find('/'));
    return bad("invalid host " + text::quote(written));
  }
  t.target = path.empty() ? "/" : std::string(path);
  if (u.has_query()) {
    t.target += '?';
    t.target += u.encoded_query();
  }
  t.poolKey = t.scheme + "://" + hostText + ":" + std::to_string(t.port);
  return t;
}

}  // namespace harlune::net
