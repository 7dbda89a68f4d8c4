// The headers of answers on the public side. Every answer there shares the
// relay's origin with every other workspace and session, so nothing in it
// may act on that origin. Pure logic.
#pragma once

#include <cstdint>
#include <optional>

#include "net/http_client.hpp"
#include "protocol/messages.hpp"

namespace harlune::relay {

// Adds the fields that keep an answer from acting on the relay's origin.
void AddOriginGuards(net::HeaderList& headers);

// A machine's response head as the relay sends it on: the agent's header
// dictionary (names in lower case) with the length taken out into `length`,
// since the server writes the framing itself, and without cookies, which
// would be set on the shared origin; with the origin guards.
net::HeaderList ResponseHeaders(const protocol::ResStart& head, std::optional<std::uint64_t>& length);

}  // namespace harlune::relay
