#include "net/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/wait_group.hpp"
#include "net/io_error.hpp"

namespace harlune::net {

namespace {

// Open connections per peer address; an address has an entry only while it
// has connections, so the table never outgrows the connections themselves.
class AddressCounts {
 public:
  // Counts one connection from an address for as long as it lives.
  class Hold {
   public:
    Hold(AddressCounts& counts, std::string ip) : counts_(&counts), ip_(std::move(ip)) { ++counts_->counts_[ip_]; }
    Hold(Hold&& other) noexcept : counts_(std::exchange(other.counts_, nullptr)), ip_(std::move(other.ip_)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (counts_) counts_->release(ip_);
    }

   private:
    AddressCounts* counts_;
    std::string ip_;
  };

  std::size_t count(std::string_view ip) const {
    auto it = counts_.find(ip);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void release(const std::string& ip) {
    auto it = counts_.find(ip);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

  std::map<std::string, std::size_t, std::less<>> counts_;
};

}  // namespace

struct Listener::Impl {
  Impl(asio::any_io_executor ex, ListenOptions opts)
      : executor(ex), options(std::move(opts)), acceptor(ex), connections(ex), reservedInUse(ex) {}

  // What a connection holds while it is served; every way out of its
  // coroutine releases it. Taken before the coroutine is spawned, so run
  // never returns while one is still queued to start, and the next accept
  // already sees it counted.
  struct Slot {
    WaitGroup::Hold connection;
    AddressCounts::Hold address;
    std::optional<WaitGroup::Hold> reserved;
  };

  // Whether a connection from `ip` may be served, and on which terms. Null
  // when it is to be closed at once.
  std::optional<Slot> admit(const std::string& ip) {
    std::size_t open = connections.count();
    if (options.maxConnections > 0 && open >= options.maxConnections) return std::nullopt;
    std::string key = options.addressKey ? options.addressKey(ip) : ip;
    if (options.maxPerAddress > 0 && perAddress.count(key) >= options.maxPerAddress) return std::nullopt;
    Slot slot{connections.hold(), AddressCounts::Hold(perAddress, key), std::nullopt};
    if (options.maxConnections > 0 && options.reserved > 0 &&
        open + std::min(options.reserved, options.maxConnections) >= options.maxConnections) {
      slot.reserved.emplace(reservedInUse.hold());
    }
    return slot;
  }

  asio::awaitable<void> serveOne(Context ctx, tcp::socket socket, PeerAddress peer, Handler& serve,
                                 [[maybe_unused]] Slot slot) {
    boost::system::error_code ec;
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
  WaitGroup reservedInUse;
  AddressCounts perAddress;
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
std::size_t Listener::connections_from(std::string_view ip) const {
  const auto& key = impl_->options.addressKey;
  return impl_->perAddress.count(key ? key(std::string(ip)) : std::string(ip));
}
std::size_t Listener::reserved_connections() const { return impl_->reservedInUse.count(); }

void Listener::set_limits(std::size_t maxConnections, std::size_t maxPerAddress, std::size_t reserved) {
  impl_->options.maxConnections = maxConnections;
  impl_->options.maxPerAddress = maxPerAddress;
  impl_->options.reserved = reserved;
}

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
    boost::system::error_code rec;
    tcp::endpoint remote = socket.remote_endpoint(rec);
    std::string ip = rec ? std::string() : remote.address().to_string();
    auto slot = rec ? std::optional<Impl::Slot>() : impl.admit(ip);
    if (!slot) {
      // Gone before we looked, or over a cap: closed before a byte is read.
      if (!rec && impl.options.onDropped) impl.options.onDropped();
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    PeerAddress peer{std::move(ip), remote.port(), slot->reserved.has_value()};
    asio::co_spawn(impl.executor, impl.serveOne(ctx.child(), std::move(socket), std::move(peer), serve, std::move(*slot)),
                   asio::detached);
  }
  stop.reset();
  boost::system::error_code ignored;
  impl.acceptor.close(ignored);
  // The connections' contexts are children of `ctx`: they are ending now.
  co_await impl.connections.wait(Context::root(impl.executor));
}

}  // namespace harlune::net
