// What the relay counts a caller's anonymous sessions by. Pure logic (the
// address parser stays in the .cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harlune::relay {

// The longest key made of text that is no IP address.
inline constexpr std::size_t kMaxAddressKeyBytes = 64;

// The key of a caller's address: an IPv4 address as it is; an IPv6 address
// by its /64 prefix ("2001:db8:1:2::/64"), because one subscriber is usually
// given a whole /64 and may use any address in it; an IPv4-mapped IPv6
// address as its IPv4 address. A port after an IPv4 address and brackets
// around an IPv6 one (as some proxies write X-Forwarded-For) are dropped.
// Text that still is no IP address counts as itself, cut to
// kMaxAddressKeyBytes bytes.
std::string AddressKey(std::string_view address);

}  // namespace harlune::relay
