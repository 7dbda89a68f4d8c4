// Header dictionaries as the proxy sees them, and the rules for which header
// fields may cross it. Pure logic: no I/O.
#pragma once

#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace harlune::proxy {

// Header name to its values in order, as relayed requests carry them. Names
// keep the spelling they were given; lookups that must ignore letter case go
// through first().
using Headers = protocol::Headers;

// The first value of the first header whose name equals `name` ignoring
// letter case; empty when there is none.
std::string_view first(const Headers& headers, std::string_view name);

// Hop-by-hop fields: they describe one connection, never the message, so they
// are dropped in both directions.
bool isHopByHop(std::string_view name);
// Request fields never sent to a local server: the hop-by-hop set, plus the
// framing the proxy sets itself (host, content-length) and the tunnel's own
// credentials (x-token, cookie).
bool isNeverForwarded(std::string_view name);

// The name in canonical spelling: the first letter and every letter after "-"
// upper-case, the others lower-case ("x-api-KEY" -> "X-Api-Key"). Names that
// are not valid HTTP tokens are refused later, by the HTTP client.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace harlune::proxy
