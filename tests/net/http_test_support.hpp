// Shared set-up of the HTTP client tests: a loop, a client on it, and small
// coroutines that send a request and read its body.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "net/http_client.hpp"
#include "support/async_test.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_fetch.hpp"

namespace harlune::net {

using test::Fetched;

class HttpTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Context root = Context::root(io.get_executor());

  // Sends `request` with `client` and reads the whole body, within the test limit.
  Fetched fetch(HttpClient& client, HttpRequest request, Context ctx);
  Fetched fetch(HttpClient& client, HttpRequest request) { return fetch(client, std::move(request), root); }
  Fetched get(HttpClient& client, const std::string& url) { return fetch(client, HttpRequest{.url = url}); }
};

// A GET request for `url`. Coroutines pass requests built by a function or
// held in a variable: g++ 12 corrupts brace-initialised aggregate
// temporaries that appear in an expression containing co_await.
HttpRequest plain_get(std::string url);

// A body of unknown length handed out in the given pieces (sent chunked).
std::shared_ptr<BodySource> body_in_pieces(std::vector<std::string> pieces, bool knownLength = false);

}  // namespace harlune::net
