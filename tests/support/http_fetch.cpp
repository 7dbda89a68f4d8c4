/*
 * Sends one request and gathers the answer into a Fetched, appending body pieces until an empty
 * one marks the end.
 */
#include "support/http_fetch.hpp"

namespace harlune::test {

std::string Fetched::header(std::string_view name) const {
  const std::string* value = net::find_header(headers, name);
  return value ? *value : std::string();
}

asio::awaitable<Fetched> fetch_all(net::HttpClient& client, Context ctx, net::HttpRequest request) {
  Fetched out;
  auto response = co_await client.send(ctx, std::move(request));
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status();
  out.headers = response->headers();
  for (;;) {
    auto piece = co_await response->read(ctx);
    if (!piece) {
      // Status, headers and the bytes read so far stay in the result beside the error.
      out.error = piece.error();
      break;
    }
    if (piece->empty()) break;
    out.body.append(*piece);
  }
  co_return out;
}

}  // namespace harlune::test
