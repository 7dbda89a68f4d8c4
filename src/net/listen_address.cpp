/*
 * Splits a listen string into host and port by one of three shapes, then checks the port and fills
 * in a missing host for all of them alike; the formatter puts the two back together.
 */
#include "net/listen_address.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace harlune::net {

Result<ListenAddress> ParseListenAddress(std::string_view listen, std::string_view defaultAddress) {
  auto bad = [&](std::string_view why) { return fail(Error::make("listen address " + text::quote(listen) + ": " + std::string(why))); };
  std::string_view host;
  std::string_view port;
  const bool digitsOnly = !listen.empty() && std::all_of(listen.begin(), listen.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Without a default, "9464" falls through to the last branch and fails there for want of a
  // colon.
  if (digitsOnly && !defaultAddress.empty()) {
    port = listen;
  } else if (listen.starts_with('[')) {
    auto close = listen.find("]:");
    if (close == std::string_view::npos) return bad("want [address]:port");
    // For "[::1]:9464", close is 4, so the host is the 3 characters "::1" and the port starts at
    // 6.
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    auto colon = listen.rfind(':');
    // A second colon means an IPv6 address without brackets, where "::1:9464" could be read two
    // ways.
    if (colon == std::string_view::npos || listen.substr(0, colon).find(':') != std::string_view::npos) {
      return bad("want address:port");
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing characters such as "80x"; port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad("bad port");
  if (host.empty()) host = defaultAddress;
  if (host.empty()) return bad("missing address");
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string FormatListenAddress(std::string_view address, std::uint16_t port) {
  std::string host(address);
  // Expects the address without brackets, as the parser returns it.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace harlune::net
