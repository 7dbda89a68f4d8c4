// What keeps one server usable when callers misbehave or crowd it: the head
// time-out from a connection's start, the cap per peer address, and the
// reserve of connection slots that only admitted requests may use.
#include <gmock/gmock.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <optional>

#include "http_server_fixture.hpp"
#include "net/tls.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace harlune::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kOkBody = "ok";

// Answers every request with 200 and kOkBody, at a known length.
asio::awaitable<void> answer_ok(HttpExchange& ex) {
  const HeaderList headers{{"Content-Type", "text/plain"}};
  co_await ex.respond(ex.context(), 200, headers, kOkBody);
}

// Reads from `socket` into `got` until it ends with `end`. False when the
// connection ended first.
template <class Socket>
asio::awaitable<bool> read_until_end(Socket& socket, std::string& got, std::string_view end) {
  std::array<char, 4096> buf{};
  while (!got.ends_with(end)) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf.data(), n);
    if (ec) co_return got.ends_with(end);
  }
  co_return true;
}

// Reads from `socket` until the server closes it, at most `limit`: true when
// the server closed it. What came meanwhile is appended to `got`.
template <class Socket>
asio::awaitable<bool> read_until_closed(const Context& root, Socket& socket, tcp::socket& tcpSocket, std::string& got,
                                        Millis limit) {
  Context bound = root.with_timeout(limit);
  auto sub = bound.on_done([&tcpSocket] {
    boost::system::error_code ignored;
    tcpSocket.close(ignored);
  });
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf.data(), n);
    if (ec) co_return !bound.done();
  }
}

constexpr Millis kCloseBound{10'000};  // far below the idle time-outs the tests set where they must not apply
const std::string kGetAndClose = "GET /public HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(HttpServerTest, ANewConnectionHasTheHeadTimeOutFromItsStart) {
  HttpServerOptions o;
  o.headTimeout = Millis(200);
  o.idleTimeout = Millis(600'000);
  int handled = 0;
  startServer([&](HttpExchange& ex) -> asio::awaitable<void> {
    ++handled;
    co_await answer_ok(ex);
  }, o);

  // Connects and sends nothing: only the head limit ends it this soon.
  Raw silent = raw("", kCloseBound);
  EXPECT_TRUE(silent.closedByServer);
  EXPECT_EQ(silent.reply, "");
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(wait_until([&] { return listener->connections() == 0 && listener->connections_from("127.0.0.1") == 0; }));

  // After a first request the connection is kept; a next head that starts
  // but never ends is dropped by the head limit, not the idle one.
  struct KeptAlive {
    std::string first;
    std::string after;
    bool closedByServer = false;
  };
  auto kept = test::run_async(io, [&]() -> asio::awaitable<KeptAlive> {
    KeptAlive out;
    tcp::socket socket(io);
    if (co_await connect_loopback(socket, "127.0.0.1", listener->port())) co_return out;
    const std::string first = "GET /one HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    const std::string end = std::string("\r\n\r\n") + std::string(kOkBody);
    if (!co_await read_until_end(socket, out.first, end)) co_return out;
    const std::string partial = "GET /two HTTP/1.1\r\nHost: x\r\n";
    co_await asio::async_write(socket, asio::buffer(partial), asio::as_tuple(asio::use_awaitable));
    out.closedByServer = co_await read_until_closed(root, socket, socket, out.after, kCloseBound);
    co_return out;
  }(), kCloseBound + Millis(5000));
  ASSERT_TRUE(kept);
  EXPECT_THAT(kept->first, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(kept->first, ::testing::Not(HasSubstr("Connection: close")));
  EXPECT_TRUE(kept->closedByServer);
  EXPECT_EQ(kept->after, "");
  EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, ATlsConnectionThatSendsNothingAfterItsHandshakeIsDropped) {
  test::TempDir dir;
  const auto& identity = test::test_server_identity();
  dir.write("cert.pem", identity.certPem);
  dir.write("key.pem", identity.keyPem);
  auto tls = tls_server_context(dir.file("cert.pem"), dir.file("key.pem"));
  ASSERT_TRUE(tls) << tls.error().message();
  ListenOptions l;
  l.tls = *tls;
  l.tlsHandshakeTimeout = Millis(600'000);
  HttpServerOptions o;
  o.headTimeout = Millis(200);
  o.idleTimeout = Millis(600'000);
  startServer(answer_ok, o, l);

  struct Outcome {
    bool handshaken = false;
    bool closedByServer = false;
    std::string reply;
  };
  auto got = test::run_async(io, [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    ssl::context clientTls(ssl::context::tls_client);
    clientTls.set_verify_mode(ssl::verify_none);
    TlsStream stream(io, clientTls);
    if (co_await connect_loopback(stream.next_layer(), "127.0.0.1", listener->port())) co_return out;
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    out.handshaken = !hec;
    if (hec) co_return out;
    out.closedByServer = co_await read_until_closed(root, stream, stream.next_layer(), out.reply, kCloseBound);
    co_return out;
  }(), kCloseBound + Millis(5000));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->handshaken);
  EXPECT_TRUE(got->closedByServer);
  EXPECT_EQ(got->reply, "");
  EXPECT_TRUE(wait_until([&] { return listener->connections() == 0; }));
}

TEST_F(HttpServerTest, AKeptAliveConnectionWaitsTheIdleTimeOutForItsNextRequest) {
  HttpServerOptions o;
  o.headTimeout = Millis(200);
  o.idleTimeout = Millis(1000);
  startServer(answer_ok, o);
  struct Outcome {
    std::string reply;
    bool closedByServer = false;
    SteadyClock::duration open{};
  };
  auto got = test::run_async(io, [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    tcp::socket socket(io);
    if (co_await connect_loopback(socket, "127.0.0.1", listener->port())) co_return out;
    // Taken before the request goes out, so the server's idle wait cannot
    // have started earlier: the connection lives at least that long.
    auto sentAt = SteadyClock::now();
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    out.closedByServer = co_await read_until_closed(root, socket, socket, out.reply, kCloseBound);
    out.open = SteadyClock::now() - sentAt;
    co_return out;
  }(), kCloseBound + Millis(5000));
  ASSERT_TRUE(got);
  EXPECT_THAT(got->reply, StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(got->closedByServer);
  EXPECT_GE(got->open, o.idleTimeout);
}

TEST_F(HttpServerTest, TheListenerCapsConnectionsPerAddress) {
  ListenOptions l;
  l.maxPerAddress = 2;
  HttpServerOptions o;
  o.headTimeout = Millis(600'000);  // the held connections stay until the test closes them
  startServer(answer_ok, o, l);

  auto first = connect_from("127.0.0.1");
  auto second = connect_from("127.0.0.1");
  ASSERT_TRUE(wait_until([&] { return listener->connections_from("127.0.0.1") == 2; }));

  Raw third = raw(kGetAndClose, Millis(5000), "127.0.0.1");
  EXPECT_TRUE(third.closedByServer);
  EXPECT_EQ(third.reply, "");

  Raw other = raw(kGetAndClose, Millis(5000), "127.0.0.2");
  EXPECT_THAT(other.reply, StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(wait_until([&] { return listener->connections_from("127.0.0.2") == 0; }));
  EXPECT_EQ(listener->connections_from("127.0.0.1"), 2u);

  // A connection the caller ends gives its place back.
  first->close();
  ASSERT_TRUE(wait_until([&] { return listener->connections_from("127.0.0.1") == 1; }));
  Raw again = raw(kGetAndClose, Millis(5000), "127.0.0.1");
  EXPECT_THAT(again.reply, StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(wait_until([&] { return listener->connections_from("127.0.0.1") == 1; }));

  // And so does one the server ends when it stops.
  stopServer();
  EXPECT_TRUE(serverDone);
  EXPECT_EQ(listener->connections(), 0u);
  EXPECT_EQ(listener->connections_from("127.0.0.1"), 0u);
}

TEST_F(HttpServerTest, OnAReservedSlotOnlyAdmittedRequestsAreServed) {
  ListenOptions l;
  l.maxConnections = 3;
  l.reserved = 1;
  HttpServerOptions o;
  o.headTimeout = Millis(600'000);
  o.admitOnReserve = [](const ServerRequest& r) { return r.webSocketUpgrade && r.target == "/agent"; };
  // Shared: the WebSocket handler may still be ending when the test returns.
  struct Seen {
    int served = 0;
    bool agentOnReservedSlot = false;
  };
  auto seen = std::make_shared<Seen>();
  startServer([seen](HttpExchange& ex) -> asio::awaitable<void> {
    ++seen->served;
    if (!ex.request().webSocketUpgrade) {
      co_await answer_ok(ex);
      co_return;
    }
    seen->agentOnReservedSlot = ex.request().peer.reservedSlot;
    WebSocketOptions wo;
    auto ws = co_await ex.accept_websocket(ex.context(), wo);
    if (!ws) co_return;
    auto message = co_await (*ws)->read(ex.context());
    if (!message) co_return;
    co_await (*ws)->write_text(ex.context(), "echo " + message->data);
    (void)co_await (*ws)->read(ex.context());  // until the client leaves
  }, o, l);

  // Below the reserve any request is served.
  Raw before = raw(kGetAndClose);
  EXPECT_THAT(before.reply, StartsWith("HTTP/1.1 200 "));
  ASSERT_TRUE(wait_until([&] { return listener->connections() == 0; }));
  EXPECT_EQ(seen->served, 1);

  auto first = connect_from();
  auto second = connect_from();
  ASSERT_TRUE(wait_until([&] { return listener->connections() == 2; }));
  EXPECT_EQ(listener->reserved_connections(), 0u);

  const std::string upgradeHeaders =
      "Host: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> refused = {
      {"plain request", "GET /public HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"upgrade elsewhere", "GET /elsewhere HTTP/1.1\r\n" + upgradeHeaders},
      {"admitted path without upgrade", "GET /agent HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Raw got = raw(c.request);
    EXPECT_TRUE(got.closedByServer);
    EXPECT_THAT(got.reply, StartsWith("HTTP/1.1 503 "));
    EXPECT_THAT(got.reply, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(got.reply, HasSubstr("{\"error\":{\"message\":"));
    ASSERT_TRUE(wait_until([&] { return listener->connections() == 2 && listener->reserved_connections() == 0; }));
  }
  EXPECT_EQ(seen->served, 1);

  auto ws = test::run_async(io, WebSocket::connect(root, "ws://127.0.0.1:" + std::to_string(listener->port()) + "/agent"));
  ASSERT_TRUE(ws && *ws) << (ws ? ws->error().message() : "timed out");
  ASSERT_FALSE(test::run_async(io, (**ws)->write_text(root, "hi")).value_or(Error::make("timed out")));
  auto echoed = test::run_async(io, (**ws)->read(root));
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ((*echoed)->data, "echo hi");
  EXPECT_TRUE(seen->agentOnReservedSlot);
  EXPECT_EQ(listener->reserved_connections(), 1u);

  // Every slot is taken: one more is closed unanswered.
  Raw over = raw(kGetAndClose);
  EXPECT_TRUE(over.closedByServer);
  EXPECT_EQ(over.reply, "");

  (*ws)->reset();
  first->close();
  second->close();
  EXPECT_TRUE(wait_until([&] {
    return listener->connections() == 0 && listener->reserved_connections() == 0 &&
           listener->connections_from("127.0.0.1") == 0;
  }));
}


// A response write is limited by the idle time-out from its own start:
// writes to a caller that reads along never time out, however long the
// answer lasts in all, and a write to a caller that reads nothing does.
TEST_F(HttpServerTest, EachResponseWriteHasTheIdleTimeOutFromItsOwnStart) {
  HttpServerOptions o;
  o.idleTimeout = Millis(300);
  struct Outcome {
    Error err;
    int writes = 0;
    bool done = false;
  };
  Outcome paced;   // small pieces over about four idle time-outs, to a reading caller
  Outcome flood;   // large pieces to a caller that reads nothing
  startServer([&](HttpExchange& ex) -> asio::awaitable<void> {
    const bool isPaced = ex.request().target == "/paced";
    Outcome& out = isPaced ? paced : flood;
    const HeaderList headers{{"Content-Type", "text/plain"}};
    out.err = co_await ex.start(ex.context(), 200, headers, std::nullopt);
    const std::string piece(isPaced ? 16 : 1u << 20, 'p');
    for (int i = 0; !out.err && i < (isPaced ? 60 : 1000); ++i) {
      if (isPaced && !co_await ex.context().sleep(Millis(20))) break;
      out.err = co_await ex.write(ex.context(), piece);
      if (!out.err) ++out.writes;
    }
    if (!out.err) out.err = co_await ex.finish(ex.context());
    out.done = true;
  }, o);

  Raw got = raw("GET /paced HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", Millis(20'000));
  EXPECT_TRUE(wait_until([&] { return paced.done; }));
  EXPECT_FALSE(paced.err) << paced.err.message();
  EXPECT_EQ(paced.writes, 60);
  EXPECT_THAT(got.reply, StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(got.reply.ends_with("0\r\n\r\n"));

  auto silent = connect_from();
  const std::string request = "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::co_spawn(io, [silent, request]() -> asio::awaitable<void> {
    co_await asio::async_write(*silent, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  }, asio::detached);
  EXPECT_TRUE(wait_until([&] { return flood.done; }));
  EXPECT_TRUE(is_timeout(flood.err)) << flood.err.message();
  EXPECT_THAT(flood.err.message(), HasSubstr("http server: write timed out"));
  EXPECT_LT(flood.writes, 1000);
}

}  // namespace
}  // namespace harlune::net
