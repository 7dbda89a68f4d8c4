// Listing the workspace's endpoints from the tunnel server's HTTP API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "endpoints/endpoint.hpp"
#include "net/http_client.hpp"

namespace harlune::endpoints {

// GETs "/v1/agent/endpoints" from the server's HTTP base with the agent
// token. The caller's client sets the time limit; `ctx` cancels the request.
// Failures, by the answer's status: 401/403 ErrTokenRejected; 404
// ErrNotSupported; 408, 429, 5xx, no answer at all, or a 200 whose body is
// not a listing: TransientError; any other status: HTTPError. A server URL
// from which no request can be made is returned as its own error. At most
// 1 MiB of the body is read.
asio::awaitable<Result<List>> Fetch(Context ctx, net::HttpClient& client, std::string server, std::string token,
                                    std::string version);

}  // namespace harlune::endpoints
