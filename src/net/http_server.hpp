// The server side of HTTP/1.1: one coroutine per connection reads request
// heads with a time limit (a client that trickles its head, or sends none,
// is dropped), refuses heads and bodies over their limits, hands each
// request to a handler as an HttpExchange, and keeps the connection for the
// next request when both sides allow it. Bodies stream both ways; nothing
// holds a whole body. A handler may also take the connection over for a
// WebSocket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "net/listener.hpp"
#include "net/stream.hpp"
#include "net/websocket.hpp"

namespace harlune::net {

struct ServerRequest;

// The most HttpServerOptions::maxHeadBytes can be; larger values are taken
// as this.
inline constexpr std::uint32_t kMaxHeadLimit = 64 * 1024;

struct HttpServerOptions {
  // How long a request head may take; a slower head is dropped without an
  // answer. On a new connection it runs from the moment serve_http takes the
  // connection over (at accept for plain TCP, after the handshake for TLS,
  // which ListenOptions::tlsHandshakeTimeout bounds), so a client that
  // connects and sends nothing is dropped after it, and a first head is
  // complete at most tlsHandshakeTimeout + headTimeout after accept. Before
  // a later request on a kept-alive connection it runs from that request's
  // first byte.
  Millis headTimeout{10'000};
  // How long a kept-alive connection may wait for the first byte of its next
  // request, and a body read or a response write may go without progress.
  Millis idleTimeout{60'000};
  // Larger heads get 431. At most kMaxHeadLimit: the parser keeps one
  // header value in at most 65,533 bytes, and a larger head could hold a
  // larger one.
  std::uint32_t maxHeadBytes = 64 * 1024;
  std::uint64_t maxBodyBytes = 64ull << 20;  // larger bodies get 413
  std::string serverName;  // the Server header of every answer; empty: none
  // On a connection that took a reserved slot (PeerAddress::reservedSlot),
  // each request is served only if this admits it, once its head is read;
  // any other request gets 503 with "Connection: close" and the connection
  // closes, so the slot goes back to those it is kept for. Unset: nothing is
  // admitted on a reserved slot.
  std::function<bool(const ServerRequest&)> admitOnReserve;
  // Told the status of every refusal the server sends on its own (a head or
  // body over its limit, a malformed head, a reserved slot's 503); unset:
  // nobody is told.
  std::function<void(int status)> onRefused;
};

struct ServerRequest {
  std::string method;
  std::string target;  // as received: path and query
  int version = 11;    // 10 or 11
  HeaderList headers;  // as received, in order
  PeerAddress peer;
  std::optional<std::uint64_t> contentLength;  // the declared length
  bool chunked = false;
  bool webSocketUpgrade = false;

  bool has_body() const { return chunked || contentLength.value_or(0) > 0; }
  // The first value of a header, name matched ignoring case; empty when absent.
  std::string_view header(std::string_view name) const;
};

// Error kind of a request body over HttpServerOptions::maxBodyBytes.
struct BodyTooLargeKind {};

// One request and its answer. Every operation also ends when the exchange's
// context ends; an operation cut short leaves the connection closed.
class HttpExchange {
 public:
  const ServerRequest& request() const;

  // Ends when the caller closes the connection after sending its whole
  // request, when a write to the caller fails or stalls, and when the server
  // stops.
  const Context& context() const;

  // The next piece of the request body; an empty view at its end. The view
  // stays valid until the next call. A body over the limit fails with
  // BodyTooLargeKind. "Expect: 100-continue" is answered on the first call.
  asio::awaitable<Result<std::string_view>> read_body(Context ctx);

  // The response head. With `length` the body is sent with that
  // Content-Length; without it chunked (or, to an HTTP/1.0 caller, until the
  // connection closes). Framing and hop-by-hop fields in `headers` are
  // replaced by the server's own; fields that are not valid HTTP are dropped.
  asio::awaitable<Error> start(Context ctx, int status, const HeaderList& headers, std::optional<std::uint64_t> length);
  // The head as start() makes it, held to go out in one write with the
  // first body write or finish(): for an answer whose first piece is at
  // hand already, so the caller is not woken for the head alone.
  Error start_held(int status, const HeaderList& headers, std::optional<std::uint64_t> length);
  // The next piece of the body; written at once.
  asio::awaitable<Error> write(Context ctx, std::string_view data);
  // Several pieces of the body in one write and, with `last`, the end of
  // the body too (as finish() would).
  asio::awaitable<Error> write_pieces(Context ctx, std::span<const std::string_view> pieces, bool last);
  // Ends the body.
  asio::awaitable<Error> finish(Context ctx);
  // A whole answer in one go.
  asio::awaitable<Error> respond(Context ctx, int status, const HeaderList& headers, std::string_view body);

  bool started() const;
  bool finished() const;
  std::uint64_t body_bytes_written() const;
  // The connection is closed after this exchange instead of kept alive.
  void close_after();

  // Answers the upgrade request and hands the connection over; the server
  // serves no further requests on it. `options.headers` go into the 101.
  asio::awaitable<Result<std::unique_ptr<WebSocket>>> accept_websocket(Context ctx, WebSocketOptions options);

  struct Impl;
  explicit HttpExchange(Impl& impl) : impl_(impl) {}

 private:
  Impl& impl_;
};

using HttpHandler = std::function<asio::awaitable<void>(HttpExchange&)>;

// Serves the requests of one connection, one after another, until the caller
// closes it, a limit passes, the handler leaves an answer unfinished, or
// `ctx` ends. A handler that returns without starting an answer makes the
// server answer 500. Options and handler are copied into the coroutine.
asio::awaitable<void> serve_http(Context ctx, Stream stream, PeerAddress peer, HttpServerOptions options,
                                 HttpHandler handler);

// The JSON error body the server sends on its own ({"error":{"message":...}}).
std::string error_json(std::string_view message);

}  // namespace harlune::net
