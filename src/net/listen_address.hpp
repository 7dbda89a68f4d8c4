// Where a server listens, as a user writes it: "address:port", with an IPv6
// address in brackets ("[::1]:9464"). Pure logic: the address is checked
// when it is bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune::net {

struct ListenAddress {
  std::string Address;
  std::uint16_t Port = 0;
};

// "address:port" into its parts. With a `defaultAddress`, a bare port
// ("9464") or one with an empty address (":9464") listens there; without
// one, both are errors. Errors read "listen address "<text>": <why>".
Result<ListenAddress> ParseListenAddress(std::string_view text, std::string_view defaultAddress = {});

// "address:port" again, the address in brackets when it is IPv6.
std::string FormatListenAddress(std::string_view address, std::uint16_t port);

}  // namespace harlune::net
