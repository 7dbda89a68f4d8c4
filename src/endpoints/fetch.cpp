/*
 * Asks the tunnel server for the workspace's endpoints with one GET and turns the outcome into a
 * list or a typed error. Fetch checks the URL, sends the request, reads a bounded part of the
 * body, closes the response and then judges by status. It does not retry; failures worth another
 * try are marked transient for the caller.
 */
#include "endpoints/fetch.hpp"

#include "config/config.hpp"
#include "endpoints/errors.hpp"
#include "endpoints/json.hpp"
#include "net/url_target.hpp"
#include "protocol/tunnel_server.hpp"

namespace harlune::endpoints {

namespace {

namespace ts = protocol::tunnel_server;

// A listing is a few kilobytes; more is read as far as this and then judged
// by what arrived.
constexpr std::size_t kMaxBody = 1 << 20;

net::HttpRequest listingRequest(std::string url, const std::string& token, const std::string& version) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = {
      {"X-Token", token},
      {std::string(ts::kHeaderAccept), std::string(ts::kJSONType)},
      {std::string(ts::kHeaderUserAgent), std::string(ts::kUserAgentPrefix) + version},
  };
  return request;
}

bool transientStatus(int status) {
  return status == ts::kStatusTooManyRequests || status == ts::kStatusRequestTimeout || status >= 500;
}

}  // namespace

asio::awaitable<Result<List>> Fetch(Context ctx, net::HttpClient& client, std::string server, std::string token,
                                    std::string version) {
  std::string url = config::HTTPBase(server) + std::string(ts::kEndpointsPath);
  // Checked ahead of sending because a failed send is reported as transient, and retrying can't
  // mend a malformed URL.
  if (auto target = net::parse_target(url); !target) co_return fail(target.error());

  net::HttpRequest request = listingRequest(std::move(url), token, version);
  auto response = co_await client.send(ctx, std::move(request));
  if (!response) co_return fail(transientError(response.error()));
  const int status = response->status();
  // Read before the status is looked at, since the refusals below quote the body too.
  std::string body = co_await response->read_prefix(ctx, kMaxBody);
  response->close();

  if (status == ts::kStatusUnauthorized || status == ts::kStatusForbidden) co_return fail(ErrTokenRejected());
  if (status == ts::kStatusNotFound) co_return fail(ErrNotSupported());
  if (transientStatus(status)) {
    co_return fail(transientError(Error::make("HTTP " + std::to_string(status) + ": " + errMessage(body))));
  }
  // Only 200 counts as a listing; another success status such as 204 falls through to httpError.
  if (status == 200) {
    auto list = DecodeList(body);
    if (!list) co_return fail(transientError(wrap(list.error(), "invalid endpoint list")));
    co_return std::move(*list);
  }
  co_return fail(httpError(status, errMessage(body)));
}

}  // namespace harlune::endpoints
