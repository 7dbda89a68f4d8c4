// The program's one HTTP/1.1 client (http and https). Requests run on the
// event loop under a Context: cancelling it aborts the request at once, in any
// phase. Bodies stream both ways; the client never holds a whole body.
//
// The response head is awaited while the request body goes out: a server
// that answers before it has read the whole body gets its answer through,
// the rest of the body is not sent, and that connection is not reused.
//
// Connections are pooled per scheme, host and port. A connection goes back to
// the pool only after its request went out whole and its response was read
// to the end; one that failed, was cancelled or was dropped half-read is
// closed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace harlune::net {

using Millis = std::chrono::milliseconds;

// Header fields in wire order; names keep the spelling they were given.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (letter case ignored), or
// nullptr when there is none.
const std::string* find_header(const HeaderList& headers, std::string_view name);

struct HttpOptions {
  Millis connectTimeout{0};  // TCP connect and TLS handshake; 0 = no limit
  Millis headTimeout{0};     // from the first byte of the request (its body may still be
                             // going out) to the response head; 0 = no limit
  Millis totalTimeout{0};    // the whole exchange, body included; 0 = no limit
  int maxIdlePerHost = 2;    // idle keep-alive connections kept per scheme/host/port
  int maxIdleTotal = 100;
  Millis idleTimeout{90'000};  // an idle pooled connection is closed after this
  int maxRedirects = 0;        // redirects followed; 0 returns a redirect response as it is
  std::string extraCaPem;      // PEM certificates trusted besides the system store (tests)
};

// A request body produced piece by piece.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Total length when known (sent with Content-Length); nullopt sends the
  // body chunked.
  virtual std::optional<std::uint64_t> size() const = 0;
  // The next piece; an empty view marks the end. The view stays valid until
  // the next call. Returns promptly with the cause once `ctx` ends: that is
  // how the client stops a body the server has already answered.
  virtual asio::awaitable<Result<std::string_view>> read(Context ctx) = 0;
  // Starts the body over so it can be sent again (a followed 307/308
  // redirect, or a retry on a kept-alive connection the server had just
  // closed). False when the body cannot be replayed; it is then never resent.
  virtual bool rewind() { return false; }
};

// A body held in memory (small JSON requests and tests).
std::shared_ptr<BodySource> body_from_string(std::string body);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  HeaderList headers;
  std::shared_ptr<BodySource> body;  // null: no body
};

class HttpResponse {
 public:
  HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();  // closes the connection unless the body was read to the end

  int status() const;
  const std::string& reason() const;
  // Header fields as received, in order, duplicates kept; except that
  // Content-Length, which may come as a list of equal values or repeated,
  // is one field with one number.
  const HeaderList& headers() const;
  // The first value of a header, matched ignoring letter case; empty when absent.
  std::string_view header(std::string_view name) const;
  // The URL that produced this response (after redirects).
  const std::string& url() const;

  // The next piece of the body; an empty view at the end. The view stays
  // valid until the next call.
  asio::awaitable<Result<std::string_view>> read(Context ctx);
  // Reads at most `limit` bytes of the body (the rest is left unread, and the
  // connection is then not reused).
  asio::awaitable<Result<std::string>> read_all(Context ctx, std::size_t limit);
  // Like read_all, for callers that use whatever arrived: a read failure
  // ends the body early instead of failing, and what was read is returned.
  asio::awaitable<std::string> read_prefix(Context ctx, std::size_t limit);
  // Drops the response now; the connection is closed unless fully read.
  void close();

  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);

 private:
  asio::awaitable<std::string> read_prefix_of(Context ctx, std::size_t limit, Error& failure);
  std::unique_ptr<Impl> impl_;
};

// Error kind of an HTTP exchange that failed. The error's own text names the
// method and URL ("GET http://host/path"), its cause is the failure alone.
struct RequestErrorKind {};

class HttpClient {
 public:
  HttpClient(asio::any_io_executor executor, HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the response head has arrived, which
  // may be before the whole body was sent. Time-outs are recognisable with
  // is_timeout(); cancellation leaves the context's cause.
  asio::awaitable<Result<HttpResponse>> send(Context ctx, HttpRequest request);

  // Closes every idle pooled connection.
  void close_idle();

  const HttpOptions& options() const;
  // Connections opened since the client was made (tests assert reuse with it).
  std::uint64_t connections_opened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace harlune::net
