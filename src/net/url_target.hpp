// Where a request goes: an absolute http, https, ws or wss URL taken apart
// into what the connection and the request line need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune::net {

struct Target {
  std::string scheme;      // "http", "https", "ws" or "wss"
  bool tls = false;        // https or wss
  std::string host;        // name or address to connect to (IPv6 without brackets)
  std::uint16_t port = 0;  // explicit, or the scheme's default
  std::string hostHeader;  // the Host header: host, with ":port" when the URL names one
  std::string target;      // request target: encoded path (at least "/") and query
  std::string poolKey;     // "scheme://host:port": connections are shared per key

  // "host:port" as a dial address (IPv6 in brackets).
  std::string address() const;
};

// A registered host name as it may be resolved and sent in a Host header:
// ASCII letters, digits, "-", "." and "_" (names of containers and hosts on
// local networks use "_"). Addresses are not names, and neither is a text
// that starts like an IPv4 address ("7.0.0.1b").
bool is_host_name(std::string_view name);

// Parses an absolute URL with one of `schemes` ("http", "https" or "ws",
// "wss"). The fragment is dropped; user information is refused because the
// client never sends credentials taken from a URL. The host must be a name
// (see is_host_name once decoded), an IPv4 address or a bracketed IPv6 one.
Result<Target> parse_target(std::string_view url, bool websocket = false);

}  // namespace harlune::net
