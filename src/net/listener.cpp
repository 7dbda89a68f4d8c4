#include "net/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/wait_group.hpp"
#include "net/io_error.hpp"

namespace harlune::net {

struct Listener::Impl {
  Impl(asio::any_io_executor ex, ListenOptions opts)
      : executor(ex), options(std::move(opts)), acceptor(ex), connections(ex) {}

  // `hold` counts the connection from before it was spawned, so run never
  // returns while one is still queued to start.
  asio::awaitable<void> serveOne(Context ctx, tcp::socket socket, Handler& serve, [[maybe_unused]] WaitGroup::Hold hold) {
    boost::system::error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) co_return;  // gone before we looked
    PeerAddress peer{remote.address().to_string(), remote.port()};
    socket.set_option(tcp::no_delay(true), ec);
    if (!options.tls) {
      co_await serve(ctx, Stream(std::move(socket)), std::move(peer));
      co_return;
    }
    Stream stream(std::move(socket), options.tls);
    // A client that never finishes the handshake must not hold the slot.
    Context hctx = ctx.with_timeout(options.tlsHandshakeTimeout, timeout_error("tls handshake timeout"));
    auto abort = hctx.on_done([&stream] { stream.close(); });
    auto [hec] = co_await stream.tls()->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    abort.reset();
    if (hec || ctx.done()) co_return;
    co_await serve(ctx, std::move(stream), std::move(peer));
  }

  asio::any_io_executor executor;
  ListenOptions options;
  tcp::acceptor acceptor;
  WaitGroup connections;
  std::uint16_t port = 0;
};

Result<std::unique_ptr<Listener>> Listener::open(asio::any_io_executor executor, ListenOptions options) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) return fail(Error::make("listen: invalid address " + options.address));
  auto impl = std::make_unique<Impl>(executor, std::move(options));
  tcp::endpoint endpoint(address, impl->options.port);
  std::string where = impl->options.address + ":" + std::to_string(impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(io_error("listen tcp " + where, ec));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

std::uint16_t Listener::port() const { return impl_->port; }
const ListenOptions& Listener::options() const { return impl_->options; }
std::size_t Listener::connections() const { return impl_->connections.count(); }

asio::awaitable<void> Listener::run(Context ctx, Handler serve) {
  Impl& impl = *impl_;
  auto stop = ctx.on_done([&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
  });
  while (!ctx.done()) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ctx.done()) break;
    if (ec) {
      // Out of descriptors or a connection reset while queued: pause a
      // moment instead of spinning, then go on accepting.
      if (!co_await ctx.sleep(std::chrono::milliseconds(50))) break;
      continue;
    }
    if (impl.options.maxConnections > 0 && impl.connections.count() >= impl.options.maxConnections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(impl.executor, impl.serveOne(ctx.child(), std::move(socket), serve, impl.connections.hold()), asio::detached);
  }
  stop.reset();
  boost::system::error_code ignored;
  impl.acceptor.close(ignored);
  // The connections' contexts are children of `ctx`: they are ending now.
  co_await impl.connections.wait(Context::root(impl.executor));
}

}  // namespace harlune::net
