#include "redis/redis_url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

#include "base/text.hpp"
#include "net/port_number.hpp"
#include "net/url_target.hpp"

namespace harlune::redis {

namespace {

constexpr std::uint16_t kRedisDefaultPort = 6379;

// `url` as it may appear in an error: whatever stands between the scheme and
// the last "@" is user information, and its password part becomes "***".
// Done on the text, not on a parse, so that a URL the parser refuses (a
// password with an unencoded "/" or "#", say) is hidden as well; a user name
// is kept only when a ":" clearly ends it, since a lone word there may be a
// password written without its colon.
std::string redactedURLText(std::string_view url) {
  std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t start = url.find("://");
  if (start != std::string_view::npos && start < at) {
    start += 3;
  } else {
    std::size_t colon = url.find(':');
    start = colon < at ? colon + 1 : 0;
  }
  std::string_view userinfo = url.substr(start, at - start);
  std::size_t colon = userinfo.find(':');
  std::string shown = "***";
  if (colon != std::string_view::npos && userinfo.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    shown = std::string(userinfo.substr(0, colon)) + ":***";
  }
  return std::string(url.substr(0, start)) + shown + std::string(url.substr(at));
}

// "/", "" or "/<digits>": the database number; nullopt for anything else.
std::optional<int> databaseNumber(std::string_view path) {
  if (path.empty() || path == "/") return 0;
  std::string_view digits = path.substr(1);
  if (path.front() != '/' || digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string RedisOptions::Redacted() const {
  namespace urls = boost::urls;
  std::string out = TLS ? "rediss://" : "redis://";
  if (!Password.empty()) {
    out += urls::encode(Username, urls::unreserved_chars);
    out += ":***@";
  }
  out += Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  out += ":" + std::to_string(Port) + "/" + std::to_string(Database);
  if (!CAFile.empty()) {
    static constexpr urls::grammar::lut_chars kPathChars = urls::unreserved_chars + urls::grammar::lut_chars("/");
    out += "?ca=" + urls::encode(CAFile, kPathChars);
  }
  return out;
}

Result<RedisOptions> ParseRedisURL(std::string_view url) {
  auto bad = [&](std::string why) { return fail(Error::make("redis URL " + redactedURLText(url) + ": " + why)); };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return bad("invalid URL");
  boost::urls::url_view u = *parsed;

  RedisOptions o;
  std::string scheme = text::to_lower(u.scheme());
  if (scheme == "rediss") {
    o.TLS = true;
  } else if (scheme != "redis") {
    return bad("unsupported scheme " + text::quote(u.scheme()) + " (redis or rediss)");
  }
  if (u.has_fragment()) return bad("unexpected fragment");

  if (!u.has_authority() || u.encoded_host().empty()) return bad("no host");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6: o.Host = u.host_ipv6_address().to_string(); break;
    case boost::urls::host_type::ipv4: o.Host = u.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::name:
      o.Host = text::to_lower(u.host_name());
      if (!net::is_host_name(o.Host)) return bad("invalid host " + text::quote(o.Host));
      break;
    default: return bad("unsupported host");
  }

  o.Port = kRedisDefaultPort;
  if (u.has_port()) {
    auto port = net::parse_port_number(u.port());
    if (!port) return bad("invalid port " + text::quote(u.port()));
    o.Port = *port;
  }

  if (u.has_userinfo()) {
    o.Username = u.user();
    if (u.has_password()) o.Password = u.password();
    // AUTH always takes a password; a user name alone is most likely a
    // password written without its leading ":".
    if (o.Password.empty() && !o.Username.empty()) return bad("a user name needs a password (redis://user:password@host)");
  }

  // After a host the path is empty or starts with "/"; the parser reads
  // "redis://1.2.3.4x" as the address 1.2.3.4 and the path "x".
  auto db = databaseNumber(u.encoded_path());
  if (!db) return bad("invalid database number " + text::quote(u.encoded_path()) + " (a path of /0, /1, ...)");
  o.Database = *db;

  for (auto param : u.params()) {
    if (param.key.empty() && !param.has_value) continue;  // "?" alone, or "&&"
    if (param.key == "ca") {
      if (!o.TLS) return bad("ca is only for rediss URLs");
      if (!param.has_value || param.value.empty()) return bad("ca needs a file name");
      if (!o.CAFile.empty()) return bad("ca given more than once");
      o.CAFile = param.value;
    } else {
      return bad("unknown query parameter " + text::quote(param.key));
    }
  }
  return o;
}

}  // namespace harlune::redis
