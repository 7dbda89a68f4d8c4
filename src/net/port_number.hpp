// The port of a URL as the network layer accepts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace harlune::net {

// `text` as a TCP port to connect to: decimal digits only, 1 to 65535.
// Anything else (empty, a sign, 0, five digits above 65535) is nullopt.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

}  // namespace harlune::net
