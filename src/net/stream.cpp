/*
 * Opens a connection in two phases that share one time budget. open_stream first has dial look up
 * the host and try its endpoints in order, then wraps the socket in a Stream and, for TLS targets,
 * runs the handshake in whatever time is left. Callbacks on the context close the socket or cancel
 * the lookup, and the code checks the context after each wait, before the operation's own error.
 */
#include "net/stream.hpp"

#include <boost/asio/connect.hpp>

#include "net/io_error.hpp"

namespace harlune::net {

namespace {

// Phase limit under `ctx`: a child that ends with `cause` after `limit`, or
// `ctx` itself when there is no limit.
Context limited(const Context& ctx, std::chrono::milliseconds limit, const Error& cause) {
  return limit.count() > 0 ? ctx.with_timeout(limit, cause) : ctx;
}

// Resolves and connects. Every wait closes the socket or cancels the
// resolver when `ctx` ends, so nothing outlives an abort.
asio::awaitable<Result<tcp::socket>> dial(Context ctx, const Target& target) {
  auto ex = ctx.executor();
  std::string dialWords = "dial tcp " + target.address();

  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // A literal IP address skips the lookup and becomes the only endpoint.
  auto address = asio::ip::make_address(target.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, target.port);
  } else {
    tcp::resolver resolver(ex);
    // Declared after the resolver, so it is destroyed first, while the reference it captures is
    // still valid.
    auto sub = ctx.on_done([&resolver] { resolver.cancel(); });
    auto [rec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                          asio::as_tuple(asio::use_awaitable));
    // A cancelled lookup also sets rec, so the context is checked first to report the cause, such
    // as the time-out, and not a bare abort.
    if (ctx.done()) co_return fail(ctx.cause());
    if (rec) co_return fail(io_error("dial tcp: lookup " + target.host, rec));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return fail(Error::make("dial tcp: lookup " + target.host + ": no such host"));
  }

  tcp::socket socket(ex);
  auto sub = ctx.on_done([&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  Error last;
  for (const auto& endpoint : endpoints) {
    // async_connect opens a closed socket by itself, so going on after the callback closed it
    // would start a new attempt.
    if (ctx.done()) break;
    boost::system::error_code ignored;
    // Drops the socket of the failed attempt, so the next one opens afresh with its endpoint's
    // protocol, for instance IPv4 after IPv6.
    socket.close(ignored);
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ctx.done()) break;
    if (!cec) {
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    std::string where = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]" : endpoint.address().to_string();
    // Each failure replaces the one before, so the caller sees the error of the last address
    // tried.
    last = io_error("dial tcp " + where + ":" + std::to_string(endpoint.port()) + ": connect", cec);
  }
  if (ctx.done()) co_return fail(ctx.cause());
  co_return fail(last ? last : Error::make(dialWords + ": no address"));
}

}  // namespace

asio::awaitable<Result<Stream>> open_stream(Context ctx, const Target& target, std::shared_ptr<ssl::context> tlsContext,
                                            std::chrono::milliseconds connectTimeout) {
  if (ctx.done()) co_return fail(ctx.cause());
  auto started = Context::Clock::now();
  Context dialCtx = limited(ctx, connectTimeout, timeout_error("dial tcp " + target.address() + ": i/o timeout"));
  auto socket = co_await dial(dialCtx, target);
  if (!socket) co_return fail(socket.error());
  if (!target.tls) co_return Stream(std::move(*socket));

  Stream stream(std::move(*socket), std::move(tlsContext));
  // Must come before the handshake, which sends the server name and checks the certificate against
  // the host set here.
  if (Error err = prepare_tls(*stream.tls(), target.host)) co_return fail(err);
  auto left = connectTimeout - std::chrono::duration_cast<std::chrono::milliseconds>(Context::Clock::now() - started);
  // A limit of 0 means no limit to limited(), so a spent budget becomes 1 ms. With 5000 ms
  // allowed, a dial of 1200 leaves 3800 for the handshake.
  if (connectTimeout.count() > 0 && left.count() <= 0) left = std::chrono::milliseconds(1);
  Context tlsCtx = limited(ctx, connectTimeout.count() > 0 ? left : connectTimeout, timeout_error("tls handshake timeout"));
  auto sub = tlsCtx.on_done([&stream] { stream.close(); });
  auto [ec] = co_await stream.tls()->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tlsCtx.done()) co_return fail(tlsCtx.cause());
  if (ec) co_return fail(tls_handshake_error(*stream.tls(), ec));
  co_return std::move(stream);
}

}  // namespace harlune::net
