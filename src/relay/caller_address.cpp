/*
 * Turns the text of a caller's address into the key it is counted under. AddressKey tries the text
 * as it stands, then without brackets or port, and falls back to the cut text, so every input gets
 * a key.
 */
#include "relay/caller_address.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>

namespace harlune::relay {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// "[v6]", "[v6]:port" and "v4:port" without their decoration.
std::string_view undecorated(std::string_view text) {
  if (text.starts_with('[')) {
    auto close = text.find(']');
    return close == std::string_view::npos ? text : text.substr(1, close - 1);
  }
  auto colon = text.find(':');
  // A second colon means a bare IPv6 address, which has no port to cut.
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    return text.substr(0, colon);
  }
  return text;
}

}  // namespace

std::string AddressKey(std::string_view address) {
  auto parsed = parseAddress(address);
  if (!parsed) parsed = parseAddress(undecorated(address));
  if (!parsed) return std::string(address.substr(0, kMaxAddressKeyBytes));
  if (parsed->is_v4()) return parsed->to_v4().to_string();
  const ip::address_v6 v6 = parsed->to_v6();
  // Comes before the masking below, which would zero the IPv4 part in the last four bytes.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  // 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace harlune::relay
