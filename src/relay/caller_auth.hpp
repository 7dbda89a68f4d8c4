// The credentials of public callers, in the forms the official SDKs send
// them: "Authorization: Bearer <key>" (OpenAI, Ollama clients), "x-api-key"
// (Anthropic), "x-goog-api-key" and the "key" query parameter (Gemini). The
// relay checks them and never passes them on. Pure logic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "protocol/messages.hpp"

namespace harlune::relay {

// Every key the request presents, in the order above (usually one).
std::vector<std::string> PresentedKeys(const net::HeaderList& headers, std::string_view query);

// The request headers as they go to the agent: without the credentials, the
// hop-by-hop fields, Host, Cookie, Expect and the forwarding fields of
// proxies in front of the relay.
protocol::Headers RelayedHeaders(const net::HeaderList& headers);

// `query` (without "?") minus every "key" parameter; the rest unchanged.
std::string QueryWithoutKey(std::string_view query);

}  // namespace harlune::relay
