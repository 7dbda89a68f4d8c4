// The request proxy: forwards one relayed request to a local model server,
// if its route is on the allow-list, and streams the answer into a Sink. It
// is the only way from the public URL to the user's machine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "proxy/headers.hpp"

namespace harlune::proxy {

// The status recorded for a request whose caller went away before the local
// server answered.
inline constexpr int kStatusClientClosed = 499;

// Receives one response. For one Do the proxy calls either Fail once and
// nothing else, or Start once, Write any number of times and End at most
// once; after the caller's context has ended it calls nothing. Each call is
// awaited before the proxy reads on, so a slow receiver slows the local
// server down instead of filling memory.
class Sink {
 public:
  virtual ~Sink() = default;
  // The response body is complete.
  virtual asio::awaitable<Error> End() = 0;
  // The request could not be forwarded; no response head was or will be
  // delivered. `code` is one of the protocol's error codes.
  virtual asio::awaitable<void> Fail(std::string code, std::string message) = 0;
  // The response head. Header names are in canonical spelling; hop-by-hop
  // fields are left out.
  virtual asio::awaitable<Error> Start(int status, const Headers& headers) = 0;
  // The next piece of the body, in order; `bytes` is valid only during the call.
  virtual asio::awaitable<Error> Write(std::string_view bytes) = 0;
};

// What one Do did, for the request report.
struct Outcome {
  int Status = 0;      // the status given to the caller or chosen for the failure
  std::string Model;   // the model the request named; may be empty
  std::int64_t Tokens = 0;  // counted at the end of the response; 0 when unknown
  std::chrono::nanoseconds Duration{0};  // from the start of Do to its return
  Error Err;           // set when the request did not complete
};

// The client settings for local servers: 5 s to connect, 600 s for the
// response head, no overall limit (a response streams as long as it lasts),
// 8 idle connections per server closed after 60 s idle, no redirects
// followed. The client never compresses and never uses an environment proxy.
net::HttpOptions ClientOptions();

// The failure inside the HTTP client's per-request wrapper ("POST <url>:
// <cause>" gives "<cause>"), or the whole text when there is no wrapper.
// Texts that leave the machine use this form: the wrapper names the local
// server's address and port.
std::string ShortError(const Error& err);

class Proxy {
 public:
  using Clock = std::chrono::steady_clock;

  // The client every forwarded request goes through; shared by all streams.
  std::shared_ptr<net::HttpClient> Client;
  // The clock that times each request; empty uses Clock::now.
  std::function<Clock::time_point()> Now;

  // Forwards `method` `path` (path with optional query, as relayed) with
  // `headers` and `body` (null: none) to the local server at `base`, and
  // streams the response into `sink`, which must outlive the call. Ends early
  // when `ctx` ends.
  asio::awaitable<Outcome> Do(Context ctx, std::string base, std::string method, std::string path, Headers headers,
                              std::shared_ptr<net::BodySource> body, Sink& sink) const;
};

// A proxy with its own client on `executor`. Tests pass other options, for
// example a response-head limit of milliseconds.
Proxy New(asio::any_io_executor executor, net::HttpOptions options = ClientOptions());

}  // namespace harlune::proxy
