// The accepting side of a server: a TCP listener that hands every accepted
// connection (after the TLS handshake when it serves TLS) to a handler, each
// as its own coroutine on the event loop. It decides at accept time whether a
// connection may stay: a total cap, a cap per peer address, and a reserve of
// slots that only some requests may use (serve_http enforces what those are).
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
#include "net/stream.hpp"

namespace harlune::net {

struct ListenOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address, never a name
  std::uint16_t port = 0;              // 0: an ephemeral port
  std::shared_ptr<ssl::context> tls;   // null: plain TCP
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // Connections served at once; one more is closed as soon as it is
  // accepted. 0 = no limit.
  std::size_t maxConnections = 0;
  // Connections served at once from one IP address (compared as text, so an
  // IPv4 peer seen through an IPv6 socket counts as "::ffff:a.b.c.d"); one
  // more from that address is closed as soon as it is accepted, before any
  // TLS handshake. 0 = no limit. Behind a reverse proxy every caller shares
  // the proxy's address.
  std::size_t maxPerAddress = 0;
  // What counts as one address for maxPerAddress; empty: the IP text.
  std::function<std::string(const std::string& ip)> addressKey;
  // Of maxConnections, how many are kept for privileged requests. Once more
  // than (maxConnections - reserved) connections are open, a new one is
  // still accepted but marked PeerAddress::reservedSlot, and serve_http then
  // serves on it only what HttpServerOptions::admitOnReserve admits.
  // 0 = no reserve; ignored without maxConnections.
  std::size_t reserved = 0;
  // Called for each connection closed at accept for passing a cap; unset:
  // nobody is told.
  std::function<void()> onDropped;
};

// Where an accepted connection comes from, and on what terms it was taken.
struct PeerAddress {
  std::string ip;  // "127.0.0.1", "::1"
  std::uint16_t port = 0;
  // The connection took one of ListenOptions::reserved slots. It keeps the
  // mark for its whole life, even when other connections end meanwhile.
  bool reservedSlot = false;
};

class Listener {
 public:
  // Serves one connection. The context ends when the listener's run ends.
  using Handler = std::function<asio::awaitable<void>(Context, Stream, PeerAddress)>;

  // Binds and listens at once, so the port is known (and taken) before run.
  static Result<std::unique_ptr<Listener>> open(asio::any_io_executor executor, ListenOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const;
  const ListenOptions& options() const;
  // Connections being served now (including those still in the TLS handshake).
  std::size_t connections() const;
  // Of those, the ones from `ip`, and the ones on a reserved slot.
  std::size_t connections_from(std::string_view ip) const;
  std::size_t reserved_connections() const;

  // Replaces maxConnections, maxPerAddress and reserved of the options for
  // the connections accepted from now on; those open stay open.
  void set_limits(std::size_t maxConnections, std::size_t maxPerAddress, std::size_t reserved);

  // Accepts until `ctx` ends, then stops listening and returns once every
  // connection's coroutine has finished (their contexts are children of
  // `ctx`, so they end with it). Run it once.
  asio::awaitable<void> run(Context ctx, Handler serve);

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace harlune::net
