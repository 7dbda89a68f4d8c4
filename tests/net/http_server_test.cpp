// The HTTP/1.1 server side and the listener, driven by the program's own
// HTTP and WebSocket clients and by raw sockets for what clients never do.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http_server_fixture.hpp"
#include "net/tls.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace harlune::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers with the method, target and body it read; a chunked answer unless
// the request asks for "?fixed".
asio::awaitable<void> echo(HttpExchange& ex) {
  std::string body;
  for (;;) {
    // Each call yields the next piece of the body, and an empty piece marks its end. On a failed
    // read the handler gives up without answering.
    auto piece = co_await ex.read_body(ex.context());
    if (!piece) co_return;
    if (piece->empty()) break;
    body.append(*piece);
  }
  // The target keeps its query, so "?fixed" shows up in the texts the tests expect. With an empty
  // body the answer still ends in the space before it, as in "GET /last ".
  std::string answer = ex.request().method + " " + ex.request().target + " " + body;
  HeaderList headers{{"Content-Type", "text/plain"}, {"X-Seen-Chunked", ex.request().chunked ? "yes" : "no"}};
  if (ex.request().target.ends_with("?fixed")) {
    co_await ex.respond(ex.context(), 200, headers, answer);
    co_return;
  }
  // start(), write() and write_pieces() return an Error that is true on failure, so each co_return
  // here means the answer could not go on. With std::nullopt as the length, the server picks the
  // framing.
  if (co_await ex.start(ex.context(), 200, headers, std::nullopt)) co_return;
  // In two pieces, so the chunked framing carries more than one chunk.
  std::size_t half = answer.size() / 2;
  // For "PUT /pieces one two three", 25 bytes, half is 12: the first chunk is "PUT /pieces " and
  // the second "one two three".
  if (co_await ex.write(ex.context(), std::string_view(answer).substr(0, half))) co_return;
  if (co_await ex.write(ex.context(), std::string_view(answer).substr(half))) co_return;
  co_await ex.finish(ex.context());
}

// Sends three requests through one client, with a sized body, a chunked body and no body, and then
// checks that they shared a connection. The first answer is sized and the other two are chunked.
TEST_F(HttpServerTest, ServesRequestsOneAfterAnotherOnAKeptAliveConnection) {
  HttpServerOptions o;
  o.serverName = "test-server";
  startServer(echo, o);
  HttpClient client(io.get_executor());

  HttpRequest post;
  post.method = "POST";
  post.url = url("/up?fixed");
  post.body = body_from_string("known length");
  Fetched a = fetch(client, post);
  ASSERT_FALSE(a.error) << a.error.message();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "POST /up?fixed known length");
  // The body is 27 bytes here, 15 for "POST /up?fixed " and 12 for "known length", so the header
  // must read 27.
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.header("Server"), "test-server");
  EXPECT_EQ(a.header("X-Seen-Chunked"), "no");

  HttpRequest chunked;
  chunked.method = "PUT";
  chunked.url = url("/pieces");
  // The pieces go out without a declared length. The handler must see a chunked request and still
  // read the three pieces as one text.
  chunked.body = body_in_pieces({"one ", "two ", "three"});
  Fetched b = fetch(client, chunked);
  ASSERT_FALSE(b.error) << b.error.message();
  EXPECT_EQ(b.body, "PUT /pieces one two three");
  EXPECT_EQ(b.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(b.header("X-Seen-Chunked"), "yes");

  Fetched c = get(client, url("/last"));
  ASSERT_FALSE(c.error) << c.error.message();
  EXPECT_EQ(c.body, "GET /last ");
  // A second connection would mean that the server closed after an answer, or that the client
  // could not tell where one answer ended and the next began.
  EXPECT_EQ(client.connections_opened(), 1u);
}

// Sends heads that must never reach the handler. Those the server can judge get an error answer,
// while those that never become complete are closed in silence once a time-out passes.
TEST_F(HttpServerTest, HeadsThatBreakTheRulesAreRefusedOrDropped) {
  HttpServerOptions o;
  // Both time-outs are far below the 5000 ms raw() reads for by default, so in the two silent
  // cases the server ends the connection first and closedByServer can be true.
  o.headTimeout = Millis(200);
  o.idleTimeout = Millis(200);
  o.maxHeadBytes = 1024;
  // The matching case declares 1001 bytes, one over the limit, and sends none of them, so the 413
  // must come from the declaration alone.
  o.maxBodyBytes = 1000;
  bool handled = false;
  startServer([&](HttpExchange& ex) -> asio::awaitable<void> {
    handled = true;
    co_await echo(ex);
  }, o);

  struct Case {
    std::string name;
    std::string request;
    std::string replyStart;  // empty: the connection is closed without an answer
  };
  const std::vector<Case> cases = {
      {"head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"declared body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413 "},
      {"garbage", "\x16\x03\x01 this is no HTTP\r\n\r\n", "HTTP/1.1 400 "},
      {"head that never ends", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"nothing at all", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw got = raw(c.request);
    EXPECT_TRUE(got.closedByServer);
    // An empty replyStart cannot go through StartsWith, which every reply would satisfy. It asks
    // for a reply of no bytes at all instead.
    if (c.replyStart.empty()) {
      EXPECT_EQ(got.reply, "");
    } else {
      EXPECT_THAT(got.reply, StartsWith(c.replyStart));
      EXPECT_THAT(got.reply, HasSubstr("Connection: close"));
      EXPECT_THAT(got.reply, HasSubstr("{\"error\":{\"message\":"));
    }
  }
  EXPECT_FALSE(handled);
}

// A chunked request declares no total, so the limit can only strike while the body is read. The
// handler then gets the error and still has the chance to answer.
TEST_F(HttpServerTest, AChunkedBodyOverTheLimitFailsTheReadAndClosesTheConnection) {
  HttpServerOptions o;
  o.maxBodyBytes = 10;
  Error readError;
  startServer([&](HttpExchange& ex) -> asio::awaitable<void> {
    for (;;) {
      auto piece = co_await ex.read_body(ex.context());
      if (!piece) {
        readError = piece.error();
        break;
      }
      if (piece->empty()) break;
    }
    std::string body = error_json("too big");
    const HeaderList none;
    co_await ex.respond(ex.context(), 413, none, body);
  }, o);
  // Two chunks of 8 bytes against a limit of 10: the first fits and the second brings the total to
  // 16. Neither chunk is over the limit alone, so the test fails if sizes are not added up.
  Raw got = raw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n");
  ASSERT_TRUE(readError);
  // The kind lets a handler tell a body that is too large from other read errors and choose 413
  // for it.
  EXPECT_TRUE(readError.as<BodyTooLargeKind>()) << readError.message();
  EXPECT_THAT(got.reply, StartsWith("HTTP/1.1 413 "));
  // The handler passed no headers, so this one comes from the server. The connection cannot be
  // kept, because the rest of the refused body would be taken for the next head.
  EXPECT_THAT(got.reply, HasSubstr("Connection: close"));
  EXPECT_TRUE(got.closedByServer);
}

// The client leaves while the handler is busy with a request it has fully read. The context of the
// exchange must then end, with a cause that says why.
TEST_F(HttpServerTest, ACallerThatLeavesEndsTheExchangeContext) {
  Error cause;
  bool bodyRead = false;
  startServer([&](HttpExchange& ex) -> asio::awaitable<void> {
    auto piece = co_await ex.read_body(ex.context());
    // Set only when the first piece is the whole body, which the client sends in one write
    // together with the head.
    bodyRead = piece && *piece == "hello";
    // An answer that takes long: only the caller leaving ends this wait.
    co_await ex.context().wait();
    cause = ex.context().cause();
  });
  // raw() does not fit here because it reads until the server closes, and in this test the client
  // must be the one to close.
  Raw got = test::run_async(io, [&]() -> asio::awaitable<Raw> {
    tcp::socket socket(io);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener->port()),
                                  asio::as_tuple(asio::use_awaitable));
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    while (!bodyRead) co_await root.sleep(Millis(1));
    // Closing waits for bodyRead, so the server meets the end during the handler's long wait and
    // not as a failed body read. The loop that follows holds the test until the handler has stored
    // the cause.
    socket.close();
    while (!cause) co_await root.sleep(Millis(1));
    co_return Raw{};
  }()).value_or(Raw{});
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause.message(), "caller closed the connection");
}

TEST_F(HttpServerTest, AnExpectedContinueIsAnsweredBeforeTheBodyIsRead) {
  startServer(echo);
  auto got = test::run_async(io, [&]() -> asio::awaitable<std::string> {
    tcp::socket socket(io);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener->port()),
                                  asio::as_tuple(asio::use_awaitable));
    // The head goes out alone, with its four body bytes held back. "?fixed" keeps the answer in
    // one run of text; a chunked one would be split by chunk sizes, and the search for "POST
    // /c?fixed data" would fail.
    std::string head = "POST /c?fixed HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    // "HTTP/1.1 100 Continue" and its two line ends make 21 + 4 = 25 bytes. async_read waits for
    // exactly that many, so the body is not sent before the interim answer has arrived, and no
    // byte of the final answer is taken with it.
    std::string interim(25, '\0');
    co_await asio::async_read(socket, asio::buffer(interim), asio::as_tuple(asio::use_awaitable));
    std::string body = "data";
    co_await asio::async_write(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    std::array<char, 512> buf{};
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    co_return interim + std::string(buf.data(), n);
  }());
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 "));
  EXPECT_THAT(*got, HasSubstr("POST /c?fixed data"));
}

// One handler serves every case, and the framing must change with the request's method and version
// and with whether a length was given.
TEST_F(HttpServerTest, FramingFollowsTheRequestAndTheAnswer) {
  startServer([](HttpExchange& ex) -> asio::awaitable<void> {
    if (ex.request().target == "/silent") co_return;  // no answer at all
    // Named values: g++ 12 mishandles brace-initialised temporaries and
    // string literals inside a co_await expression.
    const HeaderList headers{{"Content-Type", "text/plain"}, {"Transfer-Encoding", "gzip"}};
    // Only /sized declares a length, 5 for "hello". Any other target leaves the framing to the
    // server.
    const std::optional<std::uint64_t> length = ex.request().target == "/sized" ? std::optional<std::uint64_t>(5) : std::nullopt;
    const std::string body = "hello";
    // The Transfer-Encoding among these headers is a trap: framing belongs to the server, and the
    // chunked case checks that "gzip" never reaches the caller.
    if (co_await ex.start(ex.context(), 200, headers, length)) co_return;
    if (co_await ex.write(ex.context(), body)) co_return;
    co_await ex.finish(ex.context());
  });
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  };
  const std::vector<Case> cases = {
      {"HEAD keeps the length and drops the body", "HEAD /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Content-Length: 5\r\n"}, {"hello"}},
      {"HTTP/1.0 without a length ends with the connection", "GET /stream HTTP/1.0\r\n\r\n",
       {"Connection: close\r\n", "\r\n\r\nhello"}, {"chunked"}},
      {"HTTP/1.1 without a length is chunked", "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"}, {"gzip"}},
      {"no answer from the handler", "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 500 ", "internal server error"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw got = raw(c.request);
    // The HEAD and chunked cases ask for the close and HTTP/1.0 implies it. The /silent request
    // does neither, so there the server closes by its own choice after the 500.
    EXPECT_TRUE(got.closedByServer);
    for (const auto& s : c.has) EXPECT_THAT(got.reply, HasSubstr(s));
    for (const auto& s : c.hasNot) EXPECT_THAT(got.reply, ::testing::Not(HasSubstr(s)));
  }
}

// A held head goes out with the pieces written after it, framed as the
// answer asks, and the last of them ends the body as finish() would.
TEST_F(HttpServerTest, AHeldHeadLeavesWithThePiecesAndTheEnd) {
  // Gathers the outcome of the handler's calls in order, to be compared with Case::failed. A
  // start_held() that succeeds adds no entry.
  std::vector<Error> results;
  startServer([&results](HttpExchange& ex) -> asio::awaitable<void> {
    const HeaderList headers{{"Content-Type", "text/plain"}};
    const std::string& target = ex.request().target;
    // The pieces below add up to 11 bytes. /sized therefore declares exactly what is sent, /short
    // declares 9 bytes more, and the other targets declare nothing.
    const std::optional<std::uint64_t> length =
        target == "/sized" ? std::optional<std::uint64_t>(11) : target == "/short" ? std::optional<std::uint64_t>(20) : std::nullopt;
    // There is no co_await because nothing is sent yet: the head waits for the first
    // write_pieces() or finish().
    if (Error err = ex.start_held(200, headers, length)) {
      results.push_back(err);
      co_return;
    }
    // The empty piece in the middle must leave no trace. As a chunk it would have size 0, which
    // ends a chunked body, and "twothree" would be lost.
    const std::array<std::string_view, 3> pieces{"one", "", "twothree"};
    const std::array<std::string_view, 2> first{"one", "two"};
    const std::array<std::string_view, 1> rest{"three"};
    if (target == "/split") {
      // Pieces without the end, then the end alone.
      results.push_back(co_await ex.write_pieces(ex.context(), first, false));
      results.push_back(co_await ex.write_pieces(ex.context(), rest, false));
      results.push_back(co_await ex.finish(ex.context()));
      co_return;
    }
    const std::span<const std::string_view> all =
        target == "/sized" ? std::span<const std::string_view>(first.data(), 2) : std::span<const std::string_view>(pieces);
    // The last argument says whether these pieces end the body. For /short it is true after 11 of
    // 20 bytes, so the call reports an error, although the caller still receives the 11 bytes.
    results.push_back(co_await ex.write_pieces(ex.context(), all, target != "/sized"));
    if (target == "/sized") {
      // Brings /sized from 6 to its full 11 bytes. The next call would make it 16, so it must fail
      // without sending anything, and finish() must still succeed because the declared length was
      // met.
      results.push_back(co_await ex.write_pieces(ex.context(), rest, false));
      results.push_back(co_await ex.write_pieces(ex.context(), rest, true));  // past the length
      results.push_back(co_await ex.finish(ex.context()));
    }
  });
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
    std::vector<bool> failed;  // per call of the handler, in order
  };
  // The pattern with two "0" chunks in the first case guards against ending the body twice. In the
  // HEAD case the calls succeed as usual, but no piece may follow the head.
  const std::vector<Case> cases = {
      {"chunked, in one go with the end", "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "\r\n\r\n3\r\none\r\n8\r\ntwothree\r\n0\r\n\r\n"}, {"\r\n0\r\n\r\n0\r\n"},
       {false}},
      {"chunked, pieces first and the end alone", "GET /split HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n"}, {}, {false, false, false}},
      {"sized: more than declared fails, the rest was sent", "GET /sized HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 11\r\n", "\r\n\r\nonetwothree"}, {"threethree", "chunked"}, {false, false, true, false}},
      {"sized: an end short of the length fails", "GET /short HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 20\r\n", "\r\n\r\nonetwothree"}, {}, {true}},
      {"HEAD: the head alone, at the end", "HEAD /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 "}, {"\r\n\r\none", "chunked"}, {false}},
      {"HTTP/1.0: the body until the connection ends", "GET /stream HTTP/1.0\r\n\r\n",
       {"Connection: close\r\n", "\r\n\r\nonetwothree"}, {"chunked"}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler keeps adding to the same vector from one case to the next, so the entries of the
    // last case must go before the next request.
    results.clear();
    Raw got = raw(c.request);
    EXPECT_TRUE(got.closedByServer);
    for (const auto& s : c.has) EXPECT_THAT(got.reply, HasSubstr(s));
    for (const auto& s : c.hasNot) EXPECT_THAT(got.reply, ::testing::Not(HasSubstr(s)));
    // Has to stop the test on a mismatch, since the loop below uses one index for both vectors.
    ASSERT_EQ(results.size(), c.failed.size());
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(bool(results[i]), c.failed[i]) << "call " << i;
  }
}

// After the upgrade the handler echoes one message, pings the client and closes with a code and
// reason of its own, and the client must see all of it.
TEST_F(HttpServerTest, AWebSocketUpgradeHandsTheConnectionOver) {
  // The handler may still be finishing its last read when the test body
  // returns, so what it reports lives in shared state, not on this stack.
  struct Seen {
    bool pinged = false;
  };
  auto seen = std::make_shared<Seen>();
  startServer([seen](HttpExchange& ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    WebSocketOptions wo;
    wo.headers = {{"X-Relay", "yes"}};
    wo.maxMessageSize = 1024;
    auto ws = co_await ex.accept_websocket(ex.context(), wo);
    if (!ws) co_return;
    WebSocket& server = **ws;
    auto first = co_await server.read(ex.context());
    if (!first) co_return;
    co_await server.write_text(ex.context(), "echo " + first->data);
    // The pong arrives through a pending read on each side, so the ping and
    // this side's read run together; both end before the socket goes.
    Context ctx = ex.context();
    auto pingThenClose = [&]() -> asio::awaitable<void> {
      // ping() returns an Error, so the negation gives true when the pong came within the 5000 ms.
      seen->pinged = !co_await server.ping(ctx, Millis(5000));
      co_await server.close(ctx, 4409, "replaced");
    };
    // The result is dropped because this read is expected to fail: it only has to be pending for
    // the pong and then ends with the close.
    auto readUntilClosed = [&]() -> asio::awaitable<void> { (void)co_await server.read(ctx); };
    // Waits for both coroutines. They refer to ctx and server in this frame, so the handler must
    // not return while either is still running.
    co_await (pingThenClose() && readUntilClosed());
  });

  auto ws = test::run_async(io, WebSocket::connect(root, "ws://127.0.0.1:" + std::to_string(listener->port()) + "/ws"));
  ASSERT_TRUE(ws && *ws) << (ws ? ws->error().message() : "");
  // Three layers come off here: the optional of run_async, empty on a time-out, the result of
  // connect, and the pointer to the socket.
  WebSocket& client = ***ws;
  // A time-out leaves no value, so value_or turns it into an error. Otherwise it would look the
  // same as a successful write.
  ASSERT_FALSE(test::run_async(io, client.write_text(root, "hi")).value_or(Error::make("timeout")));
  auto echoed = test::run_async(io, client.read(root));
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ((*echoed)->data, "echo hi");
  // While this read is pending it also lets the client answer the server's ping. It returns no
  // message, only the error that carries the close code and reason.
  auto closed = test::run_async(io, client.read(root));
  ASSERT_TRUE(closed && !*closed);
  const auto* kind = closed->error().as<CloseKind>();
  ASSERT_TRUE(kind) << closed->error().message();
  EXPECT_EQ(kind->code, 4409);
  EXPECT_EQ(kind->reason, "replaced");
  // Stored before the server calls close(), so the value is settled once the client has seen the
  // close.
  EXPECT_TRUE(seen->pinged);
}

TEST_F(HttpServerTest, TheListenerCapsConnectionsAndRunEndsWithEveryOne) {
  ListenOptions l;
  l.maxConnections = 1;
  HttpServerOptions o;
  // Long enough that the held connection is not dropped for being idle while the second one is
  // tried.
  o.idleTimeout = Millis(60'000);
  startServer(echo, o, l);
  // The first connection stays open and idle; the second is closed at once.
  auto held = test::run_async(io, [&]() -> asio::awaitable<std::shared_ptr<tcp::socket>> {
    // Shared so that the socket outlives this coroutine. If it were destroyed here, the connection
    // would end and give its only slot back.
    auto socket = std::make_shared<tcp::socket>(io);
    co_await socket->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener->port()),
                                   asio::as_tuple(asio::use_awaitable));
    while (listener->connections() < 1) co_await root.sleep(Millis(1));
    co_return socket;
  }());
  ASSERT_TRUE(held);
  // The coroutine above returned only after the listener had counted the first connection, so this
  // one is sure to find the limit of 1 reached.
  Raw second = raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(second.closedByServer);
  EXPECT_EQ(second.reply, "");
  // The client still holds its socket open, so the count can reach 0 only if stopping ends the
  // server's side. The fixture's destructor calls stopServer() once more, which must do no harm.
  stopServer();
  EXPECT_TRUE(serverDone);
  EXPECT_EQ(listener->connections(), 0u);
}

TEST_F(HttpServerTest, ServesTlsWithACertificateFromFiles) {
  test::TempDir dir;
  const auto& identity = test::test_server_identity();
  dir.write("cert.pem", identity.certPem);
  dir.write("key.pem", identity.keyPem);
  auto tls = tls_server_context(dir.file("cert.pem"), dir.file("key.pem"));
  ASSERT_TRUE(tls) << tls.error().message();
  // A missing certificate must fail when the context is made, before any listener exists, with a
  // message that names the file.
  auto missing = tls_server_context(dir.file("none.pem"), dir.file("key.pem"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("none.pem"));

  ListenOptions l;
  l.tls = *tls;
  startServer(echo, {}, l);
  HttpOptions ho;
  // Makes the client trust the test CA, so the request can succeed with certificate checks left
  // on.
  ho.extraCaPem = test::test_ca().cert_pem();
  HttpClient client(io.get_executor(), ho);
  Fetched got = get(client, "https://127.0.0.1:" + std::to_string(listener->port()) + "/secure?fixed");
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.body, "GET /secure?fixed ");
}

}  // namespace
}  // namespace harlune::net
