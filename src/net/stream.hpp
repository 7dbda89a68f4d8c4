// A client byte stream to one server: plain TCP or TLS over TCP, behind one
// type so the HTTP and WebSocket code is written once. It models Asio's
// AsyncReadStream and AsyncWriteStream and Beast's teardown and close
// customisation points.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.hpp"
#include "net/tls.hpp"
#include "net/url_target.hpp"

namespace harlune::net {

using tcp = asio::ip::tcp;

class Stream {
 public:
  using executor_type = asio::any_io_executor;

  explicit Stream(tcp::socket socket) : plain_(std::move(socket)) {}
  Stream(tcp::socket socket, std::shared_ptr<ssl::context> tls)
      : tlsContext_(std::move(tls)), tls_(std::in_place, std::move(socket), *tlsContext_) {}

  executor_type get_executor() { return socket().get_executor(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  TlsStream* tls() { return tls_ ? &*tls_ : nullptr; }
  bool is_open() { return socket().is_open(); }

  // Closes the socket at once (no TLS close_notify): pending operations
  // complete with an error. Safe to call more than once.
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return plain_->async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return plain_->async_write_some(buffers, std::forward<Token>(token));
  }

  friend void beast_close_socket(Stream& s) { s.close(); }

  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, Stream& s, Handler&& handler) {
    if (s.tls_) {
      boost::beast::async_teardown(role, *s.tls_, std::forward<Handler>(handler));
    } else {
      boost::beast::websocket::async_teardown(role, *s.plain_, std::forward<Handler>(handler));
    }
  }

 private:
  std::shared_ptr<ssl::context> tlsContext_;  // outlives the TLS stream that uses it
  std::optional<tcp::socket> plain_;
  std::optional<TlsStream> tls_;
};

// Connects to `target` (resolving its host, trying each address in turn) and
// runs the TLS handshake for https and wss. `connectTimeout` (0 = none)
// covers both; its errors are time-outs ("dial tcp 10.0.0.1:443: i/o
// timeout", "tls handshake timeout"). Ending `ctx` aborts at once and returns
// its cause. `tlsContext` is needed only for TLS targets.
asio::awaitable<Result<Stream>> open_stream(Context ctx, const Target& target,
                                            std::shared_ptr<ssl::context> tlsContext,
                                            std::chrono::milliseconds connectTimeout);

}  // namespace harlune::net
