// One request sent with the program's HTTP client and its whole answer read:
// what most tests want of an exchange.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "net/http_client.hpp"

namespace harlune::test {

// A finished exchange as a test looks at it.
struct Fetched {
  int status = 0;
  net::HeaderList headers;
  std::string body;
  Error error;  // of send() or of the body read
  // The first value of a header, name matched ignoring case; empty when absent.
  std::string header(std::string_view name) const;
};

asio::awaitable<Fetched> fetch_all(net::HttpClient& client, Context ctx, net::HttpRequest request);

}  // namespace harlune::test
