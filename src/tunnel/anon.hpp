// Asking the tunnel server for an anonymous session: a public URL, a
// consumer token for callers of that URL, and an agent token to connect
// with, for a machine that has no agent token of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "tunnel/anon_session.hpp"

namespace harlune::tunnel {

// POSTs {"cliVersion", "machineId"} to "/v1/anon/sessions" on the server's
// HTTP base through `client` (the tunnel client's own, with its 20-second
// limit). A request that gets no answer returns the client's error as it
// is; a 2xx answer that lacks the agent token or public URL, or is not the
// session object, is an error; any other status is an httpStatusError with
// the server's message and its Retry-After hint. At most 1 MiB of the answer
// is read.
asio::awaitable<Result<AnonSession>> CreateAnonSession(Context ctx, net::HttpClient& client, std::string server,
                                                       std::string machineID, std::string version);

// The body of a 2xx answer: the session object (members matched ignoring
// letter case, unknown ones ignored, null as absent); "null" is an empty
// session. Whether the needed members are there is the caller's check.
Result<AnonSession> decodeAnonSession(std::string_view body);

// The message to show for a refused request: a non-empty "message" string,
// else an "error" string, else the "message" of an "error" object, else the
// body trimmed and cut to 200 bytes.
std::string errorMessage(std::string_view body);

// A Retry-After header in whole seconds, 1 to 300 (larger values are capped
// at 300); zero for anything else: no header, 0, a sign, a fraction, a word
// or an HTTP date.
std::chrono::seconds retryAfterSeconds(std::string_view header);

}  // namespace harlune::tunnel
