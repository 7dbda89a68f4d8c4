// The program's WebSocket connection (RFC 6455): the client over ws:// and
// wss://, and the server side of an upgrade an HTTP server connection read.
// No subprotocol is asked for and no compression is offered or accepted. TLS
// clients always verify the certificate and the host name.
//
// All members run on the event loop of the Context given to connect();
// several coroutines may use one WebSocket at once as long as they stay on
// that loop. Writes, pings and the close handshake go out one at a time, so
// messages never interleave: in call order, except that pings, the close
// handshake and messages marked urgent go ahead of the ordinary messages
// still waiting (behind only the message already on the wire). Only one read
// may be pending.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"

namespace harlune::net {

// Error kind of a handshake the server answered with an HTTP status other
// than 101 Switching Protocols.
struct HandshakeStatusKind {
  int status = 0;
  HeaderList headers;
  std::string body;
};

// Error kind of a connection that ended: `code` and `reason` of the close
// frame the peer sent (1005 when the frame carried no code); 1006 with an
// empty reason when the connection broke without a close frame; 1009 when
// an incoming message was over the limit.
struct CloseKind {
  int code = 0;
  std::string reason;
};

// Close codes with a meaning of their own in this client.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseTooBig = 1009;

struct WebSocketOptions {
  HeaderList headers;               // extra handshake headers, sent as given
  Millis handshakeTimeout{20'000};  // TCP connect, TLS and the upgrade exchange; 0 = no limit
  // Largest incoming message; a larger one ends the connection (close 1009).
  // 0 = no limit.
  std::uint64_t maxMessageSize = 0;
  // Limit of each write, counted from when the message goes on the wire, so
  // a message waiting behind others is not charged for their time (a sender
  // bounds that with its context). When it passes the connection is closed,
  // since a half-sent frame cannot be taken back. 0 = no limit.
  Millis writeTimeout{30'000};
  // After the peer's close frame has been answered: how long to wait for the
  // peer to end the TCP connection before dropping it. 0 = no limit.
  Millis closeTimeout{5'000};
  std::string extraCaPem;  // PEM certificates trusted besides the system store (tests)
};

// Where a message waits for the connection. An urgent one (an answer to the
// peer's heartbeat, a goodbye) goes ahead of every ordinary message still
// waiting, so that it is not held up by a backlog of bulk data.
enum class Priority { Normal, Urgent };

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  // Opens a connection to a ws:// or wss:// URL. A refused upgrade gives an
  // error of kind HandshakeStatusKind; time-outs are recognisable with
  // is_timeout(); cancellation gives the context's cause.
  static asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect(Context ctx, std::string url,
                                                                     WebSocketOptions options);
  // The same with default options. A plain function rather than a default
  // argument: g++ 12 destroys a brace-initialised aggregate argument of a
  // coroutine twice when the call stands inside a co_await.
  static asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect(Context ctx, std::string url);

  // The server side: completes the upgrade that an HTTP server connection
  // read (HttpExchange::accept_websocket builds `upgrade`). The options'
  // headers go into the 101 answer; the handshake time-out covers writing it.
  struct Upgrade;
  static asio::awaitable<Result<std::unique_ptr<WebSocket>>> accept(Context ctx, std::unique_ptr<Upgrade> upgrade,
                                                                    WebSocketOptions options);

  // Both ends of one connection inside this process (a local socket pair),
  // the handshake done: a session can be driven with messages chosen by the
  // code on the other end. `client` and `server` set up the two ends.
  struct Pair {
    std::unique_ptr<WebSocket> client;
    std::unique_ptr<WebSocket> server;
  };
  static asio::awaitable<Result<Pair>> pair(Context ctx, WebSocketOptions client, WebSocketOptions server);

  ~WebSocket();  // closes the connection at once if it is still open
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole message. A close frame from the peer ends the read with an
  // error of kind CloseKind, also when something else (this context, a
  // failed write, close_now()) ended the connection after that frame came. Control frames (pings, pongs, close) are handled
  // only while a read is pending: keep one reader running. Cancelling a
  // pending read closes the connection, because a half-read message cannot be
  // resumed.
  asio::awaitable<Result<WsMessage>> read(Context ctx);

  // Queue one message and wait until it was written. The message is moved in
  // and sent without another copy. When `ctx` ends while the message waits in
  // the queue it is dropped; when it ends while the message is on the wire
  // the write finishes in the background (bounded by the write time-out) and
  // the call returns the context's cause at once. Once the connection has
  // ended, writes fail with the reason it ended (the peer's close frame, the
  // read's failure, "use of closed connection" after a local close).
  asio::awaitable<Error> write_text(Context ctx, std::string data, Priority priority = Priority::Normal);
  asio::awaitable<Error> write_binary(Context ctx, std::string data, Priority priority = Priority::Normal);
  asio::awaitable<Error> write_binary(Context ctx, std::vector<std::uint8_t> data,
                                      Priority priority = Priority::Normal);
  // One binary message of `head` followed by `payload`, written from the
  // caller's memory without a copy, so both must stay valid until the call
  // returns. Therefore, unlike the writes above, a call whose `ctx` ends
  // while its message is on the wire returns only when that write has ended
  // (the connection's write limit, or closing it, bounds the wait); one
  // whose `ctx` ends while the message waits returns at once.
  asio::awaitable<Error> write_binary_parts(Context ctx, std::string_view head, std::string_view payload,
                                            Priority priority = Priority::Normal);

  // Sends a ping, ahead of the ordinary messages waiting, and waits for its
  // pong, at most `limit` (a time-out is recognisable with is_timeout()). The
  // pong is seen by the pending read.
  asio::awaitable<Error> ping(Context ctx, Millis limit);

  // The close handshake: sends a close frame with this code and reason, ahead
  // of the ordinary messages still waiting (which then fail, as every later
  // write does), and waits for the peer's close frame (seen by
  // a pending read, or read here when none is pending). The connection is
  // closed at the end whatever happened; ending `ctx` closes it at once.
  asio::awaitable<Error> close(Context ctx, int code, std::string reason);

  // Drops the TCP connection now; pending operations fail.
  void close_now();

  bool is_open() const;
  // The client's view of the server's 101 answer: its headers, as received.
  // Empty on the server side.
  const HeaderList& handshake_headers() const;
  void set_max_message_size(std::uint64_t bytes);  // 0 = no limit

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace harlune::net
