/*
 * Runs an HTTP server on the test's own io_context and talks to it over loopback sockets. Server
 * and clients share that context, so the server advances only while something runs it, such as
 * test::run_async. Starting must succeed before a URL is built or a client connects, since both
 * read the listener's port; stopping cancels serverCtx and waits for the accept coroutine to set
 * serverDone.
 */
#include "http_server_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace harlune::net {

void HttpServerTest::startServer(HttpHandler h, HttpServerOptions o, ListenOptions l) {
  handler = std::move(h);
  options = std::move(o);
  auto opened = Listener::open(io.get_executor(), std::move(l));
  // A failed open returns from here with listener unset, which makes a later stopServer a no-op.
  ASSERT_TRUE(opened) << opened.error().message();
  listener = std::move(*opened);
  serverCtx = root.child();
  asio::co_spawn(io, [this]() -> asio::awaitable<void> {
    co_await listener->run(serverCtx, [this](Context ctx, Stream stream, PeerAddress peer) {
      return serve_http(std::move(ctx), std::move(stream), std::move(peer), options, handler);
    });
    serverDone = true;
  }, asio::detached);
}

void HttpServerTest::stopServer() {
  if (!listener || serverDone) return;
  serverCtx.cancel();
  EXPECT_TRUE(test::run_async(io, [this]() -> asio::awaitable<void> {
    while (!serverDone) co_await root.sleep(Millis(1));
  }()));
}

std::string HttpServerTest::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(listener->port()) + std::string(path);
}

asio::awaitable<boost::system::error_code> connect_loopback(tcp::socket& socket, const std::string& from,
                                                            std::uint16_t port) {
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  // Port 0 lets the system choose the source port; only the address is fixed, so a caller can
  // appear as, say, 127.0.0.2.
  if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
  if (ec) co_return ec;
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                             asio::as_tuple(asio::use_awaitable));
  co_return cec;
}

HttpServerTest::Raw HttpServerTest::raw(std::string request, Millis readLimit, std::string from) {
  auto got = test::run_async(io, [&]() -> asio::awaitable<Raw> {
    Raw out;
    tcp::socket socket(io);
    if (co_await connect_loopback(socket, from, listener->port())) co_return out;
    co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    Context limit = root.with_timeout(readLimit);
    // Closing the socket fails the pending read, which is what ends the loop below at the limit.
    auto sub = limit.on_done([&socket] { socket.close(); });
    std::array<char, 4096> buf{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      out.reply.append(buf.data(), n);
      if (ec) {
        // With a 200 ms limit, a read that fails at 50 ms counts as closed by the server; one
        // ended by the limit does not.
        out.closedByServer = !limit.done();
        break;
      }
    }
    co_return out;
  }(), readLimit + Millis(5000));
  return got ? *got : Raw{};
}

std::shared_ptr<tcp::socket> HttpServerTest::connect_from(std::string from) {
  auto socket = std::make_shared<tcp::socket>(io);
  auto ec = test::run_async(io, connect_loopback(*socket, from, listener->port()));
  EXPECT_TRUE(ec && !*ec) << "connect from " << from << ": " << (ec ? ec->message() : "timed out");
  return socket;
}

bool HttpServerTest::wait_until(std::function<bool()> done) {
  return test::run_async(io, [&]() -> asio::awaitable<void> {
    while (!done()) co_await root.sleep(Millis(1));
  }());
}

}  // namespace harlune::net
