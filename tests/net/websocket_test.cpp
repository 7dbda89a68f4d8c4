// The WebSocket client against the in-process fake tunnel server.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <functional>
#include <optional>

#include "net/websocket.hpp"
#include "support/async_test.hpp"
#include "support/emulation.hpp"
#include "support/fake_tunnel_server.hpp"

namespace harlune::net {
namespace {

namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using test::FakeTunnelServer;
using ::testing::HasSubstr;

// The server end of one connection that, after the upgrade, reads and
// writes raw frames: no WebSocket stream of its own answers pings or
// closes, reads ahead, or ends the connection. Loop-thread only.
class RawServer {
 public:
  explicit RawServer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

  // Accepts one connection and its upgrade.
  asio::awaitable<bool> accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    ws_.emplace(std::move(socket));
    auto [aec] = co_await ws_->async_accept(asio::as_tuple(asio::use_awaitable));
    co_return !aec;
  }

  // Exactly `n` bytes from the client; nullopt when the connection ended.
  asio::awaitable<std::optional<std::string>> take(std::uint64_t n) {
    std::string bytes(static_cast<std::size_t>(n), '\0');
    auto [ec, got] = co_await asio::async_read(ws_->next_layer(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return bytes;
  }

  struct Frame {
    int opcode = 0;
    std::uint64_t size = 0;
    std::string payload;  // unmasked; kept up to 125 bytes (control frames, short texts)
  };
  // The client's next frame; `head` holds its first bytes when they were
  // read already.
  asio::awaitable<std::optional<Frame>> next(std::string head = {}) {
    if (head.size() < 2) {
      auto more = co_await take(2 - head.size());
      if (!more) co_return std::nullopt;
      head += *more;
    }
    auto byte = [](char c) { return static_cast<std::uint64_t>(static_cast<unsigned char>(c)); };
    Frame frame;
    frame.opcode = static_cast<int>(byte(head[0]) & 0x0f);
    frame.size = byte(head[1]) & 0x7f;
    if (frame.size >= 126) {
      auto extended = co_await take(frame.size == 126 ? 2 : 8);
      if (!extended) co_return std::nullopt;
      frame.size = 0;
      for (char c : *extended) frame.size = (frame.size << 8) | byte(c);
    }
    std::string mask(4, '\0');
    if (byte(head[1]) & 0x80) {
      auto got = co_await take(4);
      if (!got) co_return std::nullopt;
      mask = *got;
    }
    auto payload = co_await take(frame.size);
    if (!payload) co_return std::nullopt;
    if (frame.size <= 125) {
      for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
      frame.payload = std::move(*payload);
    }
    co_return frame;
  }

  // Sends an unmasked frame with a payload of at most 125 bytes.
  asio::awaitable<bool> send(int opcode, std::string payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(payload.size());
    frame += payload;
    auto [ec, n] = co_await asio::async_write(ws_->next_layer(), asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<bool> sendClose(int code, std::string reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    co_return co_await send(0x8, payload + reason);
  }

  // Ends the TCP connection.
  void drop() { ws_->next_layer().close(); }

 private:
  tcp::acceptor acceptor_;
  std::optional<websocket::stream<tcp::socket>> ws_;
};

constexpr int kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9, kOpPong = 0xa;

// What a frame is, for comparing the order frames came in.
std::string describeFrame(const RawServer::Frame& frame) {
  switch (frame.opcode) {
    case kOpText: return "text " + frame.payload;
    case kOpBinary: return "binary of " + std::to_string(frame.size) + " bytes";
    case kOpPing: return "ping";
    case kOpClose: return "close";
    default: return "opcode " + std::to_string(frame.opcode);
  }
}

class WebSocketTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Context root = Context::root(io.get_executor());

  Result<std::unique_ptr<WebSocket>> connect(const std::string& url, WebSocketOptions options = {}) {
    auto got = test::run_async(io, WebSocket::connect(root, url, std::move(options)));
    if (!got) return fail(Error::make("connect did not finish"));
    return std::move(*got);
  }

  // Keeps a reader running, as the tunnel session does, so control frames
  // (pongs, the close handshake) are seen; collects what it read.
  struct Reader {
    std::vector<WsMessage> messages;
    Error error;
    bool done = false;
  };
  std::shared_ptr<Reader> startReader(WebSocket& ws, Context ctx) {
    auto reader = std::make_shared<Reader>();
    asio::co_spawn(io, [&ws, ctx, reader]() -> asio::awaitable<void> {
      for (;;) {
        auto message = co_await ws.read(ctx);
        if (!message) {
          reader->error = message.error();
          break;
        }
        reader->messages.push_back(std::move(*message));
      }
      reader->done = true;
    }, asio::detached);
    return reader;
  }

  // Runs the loop until the reader ended.
  bool waitReader(const std::shared_ptr<Reader>& reader) {
    return test::run_async(io, [reader, this]() -> asio::awaitable<void> {
      while (!reader->done) co_await root.sleep(Millis(1));
    }());
  }

  // A connection to `server` with the server's side of it; both empty when
  // either end failed (the failure is already reported).
  struct Link {
    std::unique_ptr<WebSocket> ws;
    std::shared_ptr<FakeTunnelServer::Peer> peer;
  };
  Link link(FakeTunnelServer& server, WebSocketOptions options = {}) {
    auto ws = connect(server.ws_url(), std::move(options));
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) return {};
    auto peer = server.wait_peer();
    EXPECT_TRUE(peer);
    if (!peer) return {};
    return {std::move(*ws), std::move(peer)};
  }

  // The error that ends the next read; a made-up one when a message came.
  Error nextReadError(WebSocket& ws) {
    auto got = test::run_async(io, ws.read(root));
    if (!got) return Error::make("read did not finish");
    if (*got) return Error::make("read a message instead of an error");
    return got->error();
  }

  Error run(asio::awaitable<Error> task) {
    auto got = test::run_async(io, std::move(task));
    return got ? *got : Error::make("did not finish");
  }

  // Runs the loop until `reached` holds.
  bool waitUntil(const std::function<bool()>& reached) {
    return test::run_async(io, [&]() -> asio::awaitable<void> {
      while (!reached()) co_await root.sleep(Millis(1));
    }());
  }

  // Starts `task` on the loop; its result lands in `result` and `finished`
  // counts it.
  void spawnWrite(asio::awaitable<Error> task, Error& result, int& finished) {
    asio::co_spawn(io, [task = std::move(task), &result, &finished]() mutable -> asio::awaitable<void> {
      result = co_await std::move(task);
      ++finished;
    }, asio::detached);
  }

  // A client connected to `server` whose server end sent a close frame with
  // `code` and `reason`, which the client answered; the server neither ends
  // the TCP connection nor answers anything more until the test says so.
  // `reader` runs on `readCtx`.
  struct Closing {
    std::unique_ptr<WebSocket> ws;
    std::shared_ptr<Reader> reader;
  };
  Closing closedByServer(RawServer& server, Context readCtx, int code, const std::string& reason) {
    auto answer = std::make_shared<std::optional<RawServer::Frame>>();
    auto answered = std::make_shared<bool>(false);
    asio::co_spawn(io, [&server, answer, answered, code, reason]() -> asio::awaitable<void> {
      if (co_await server.accept() && co_await server.sendClose(code, reason)) *answer = co_await server.next();
      *answered = true;
    }, asio::detached);
    WebSocketOptions options;
    options.closeTimeout = Millis(0);  // the client waits for the server's TCP close for good
    auto ws = connect(server.url(), options);
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) return {};
    auto reader = startReader(**ws, readCtx);
    EXPECT_TRUE(waitUntil([&] { return *answered; }));
    // The client answered with the same code: it has read the close frame.
    EXPECT_TRUE(*answer && (*answer)->opcode == kOpClose);
    if (!*answer) return {};
    EXPECT_EQ((*answer)->payload.substr(0, 2), std::string({static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}));
    return {std::move(*ws), std::move(reader)};
  }
};

TEST_F(WebSocketTest, HandshakeCarriesTheGivenHeadersAndNoExtensions) {
  FakeTunnelServer server;
  WebSocketOptions options;
  options.headers = {{"x-token", "tok"},
                     {"x-endpoint", ""},
                     {"x-machine-id", "m-1"},
                     {"User-Agent", "harlune-cli/0.3.0"},
                     {"Host", "evil.example"},
                     {"Sec-WebSocket-Protocol", "chat"}};
  auto ws = connect(server.ws_url("/v1/agent/connect?v=1"), options);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE(server.wait_handshakes(1));
  auto hs = server.handshakes().front();
  EXPECT_EQ(hs.target, "/v1/agent/connect?v=1");
  EXPECT_EQ(hs.header("x-token"), "tok");
  EXPECT_TRUE(hs.has_header("x-endpoint"));  // empty values are sent too
  EXPECT_EQ(hs.header("x-machine-id"), "m-1");
  EXPECT_EQ(hs.header("User-Agent"), "harlune-cli/0.3.0");
  EXPECT_EQ(hs.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(hs.has_header("Sec-WebSocket-Extensions"));
  EXPECT_FALSE(hs.has_header("Sec-WebSocket-Protocol"));
  EXPECT_TRUE((*ws)->is_open());
}

TEST_F(WebSocketTest, ARefusedHandshakeReportsTheStatus) {
  FakeTunnelServer server;
  for (int status : {401, 402, 403, 404, 426, 429, 500}) {
    SCOPED_TRACE(status);
    server.refuse_handshakes(status, "{\"error\":\"no\"}", {{"Retry-After", "7"}});
    auto ws = connect(server.ws_url("/v1/agent/connect"));
    ASSERT_FALSE(ws);
    const auto* kind = ws.error().as<HandshakeStatusKind>();
    ASSERT_TRUE(kind) << ws.error().message();
    EXPECT_EQ(kind->status, status);
    EXPECT_EQ(kind->body, "{\"error\":\"no\"}");
    EXPECT_THAT(kind->headers, ::testing::Contains(std::pair<std::string, std::string>("Retry-After", "7")));
    EXPECT_THAT(ws.error().message(), HasSubstr("bad handshake (HTTP " + std::to_string(status)));
  }
}

TEST_F(WebSocketTest, HandshakeFailuresWithoutAStatus) {
  FakeTunnelServer holding;
  holding.hold_handshakes();
  test::StalledListener stalled;
  std::string refused = "ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/";
  struct Case {
    const char* name;
    std::string url;
    bool timeout;
  };
  std::vector<Case> cases = {{"unanswered upgrade", holding.ws_url(), true}, {"refused port", refused, false}};
  if (stalled.stalled()) cases.push_back({"unanswered connect", "ws://127.0.0.1:" + std::to_string(stalled.port()) + "/", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = connect(c.url, WebSocketOptions{.handshakeTimeout = Millis(50)});
    ASSERT_FALSE(ws);
    EXPECT_FALSE(ws.error().as<HandshakeStatusKind>());
    EXPECT_EQ(is_timeout(ws.error()), c.timeout) << ws.error().message();
  }
}

TEST_F(WebSocketTest, TextAndBinaryMessagesBothWays) {
  FakeTunnelServer server;
  auto [ws, peer] = link(server);
  ASSERT_TRUE(ws && peer);
  std::string binary("\x00\x01\xff\x02", 4);
  EXPECT_FALSE(run(ws->write_text(root, "{\"type\":\"hello\"}")));
  EXPECT_FALSE(run(ws->write_binary(root, std::vector<std::uint8_t>{0, 1, 0xff, 2})));
  auto first = peer->receive();
  auto second = peer->receive();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->binary);
  EXPECT_EQ(first->data, "{\"type\":\"hello\"}");
  EXPECT_TRUE(second->binary);
  EXPECT_EQ(second->data, binary);

  peer->send_text("{\"type\":\"hello_ack\"}");
  peer->send_binary(binary);
  for (auto [isBinary, data] : std::vector<std::pair<bool, std::string>>{{false, "{\"type\":\"hello_ack\"}"}, {true, binary}}) {
    auto message = test::run_async(io, ws->read(root));
    ASSERT_TRUE(message && *message);
    EXPECT_EQ((*message)->binary, isBinary);
    EXPECT_EQ((*message)->data, data);
  }
}

// The way the tunnel session calls it: awaited inside a coroutine, with
// the default options built by the client.
TEST_F(WebSocketTest, ConnectWithDefaultOptionsInsideACoroutine) {
  FakeTunnelServer server;
  const std::string url = server.ws_url();
  bool sent = false;
  ASSERT_TRUE(test::run_async(io, [&]() -> asio::awaitable<void> {
    auto ws = co_await WebSocket::connect(root, url);
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      co_return;
    }
    sent = !co_await (*ws)->write_text(root, "hi");
  }()));
  EXPECT_TRUE(sent);
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  auto message = peer->receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "hi");
}

TEST_F(WebSocketTest, AMessageAtTheLimitIsRead) {
  FakeTunnelServer server;
  auto [ws, peer] = link(server, WebSocketOptions{.maxMessageSize = 1000});
  ASSERT_TRUE(ws && peer);
  peer->send_binary(std::string(1000, 'a'));
  auto fits = test::run_async(io, ws->read(root));
  ASSERT_TRUE(fits && *fits);
  EXPECT_EQ((*fits)->data.size(), 1000u);
}

TEST_F(WebSocketTest, HowTheConnectionEndedReachesTheReader) {
  enum class Action { Close, Drop, TooBig };
  struct Case {
    Action action;
    int sent;  // the close code the server sends; 0 for a close frame without one
    int code;  // the code the reader reports
    std::string reason;
    std::string message;
    int serverSaw;  // the close code the server got back
  };
  for (const Case& c : std::vector<Case>{
           {Action::Close, 4401, 4401, "bad token", "websocket: close 4401: bad token", 4401},
           {Action::Close, 4429, 4429, "", "websocket: close 4429", 4429},
           {Action::Close, 1000, 1000, "bye", "websocket: close 1000: bye", 1000},
           // RFC 6455: no status code received is 1005; the answer is a normal close.
           {Action::Close, 0, kCloseNoStatus, "", "websocket: close 1005", kCloseNormal},
           {Action::Drop, 0, kCloseAbnormal, "", "websocket: connection lost: EOF", kCloseAbnormal},
           {Action::TooBig, 0, kCloseTooBig, "", "websocket: read limit exceeded", kCloseTooBig},
       }) {
    SCOPED_TRACE(c.message);
    FakeTunnelServer server;
    auto [ws, peer] = link(server, WebSocketOptions{.maxMessageSize = 1000});
    ASSERT_TRUE(ws && peer);
    switch (c.action) {
      case Action::Close: peer->close(c.sent, c.reason); break;
      case Action::Drop: peer->drop(); break;
      case Action::TooBig: peer->send_binary(std::string(1001, 'b')); break;
    }
    Error err = nextReadError(*ws);
    const auto* kind = err.as<CloseKind>();
    ASSERT_TRUE(kind) << err.message();
    EXPECT_EQ(kind->code, c.code);
    EXPECT_EQ(kind->reason, c.reason);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(ws->is_open());
    auto closed = peer->wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, c.serverSaw);
  }
}

TEST_F(WebSocketTest, PingWaitsForThePong) {
  FakeTunnelServer server;
  auto [ws, peer] = link(server);
  ASSERT_TRUE(ws && peer);
  Context readerCtx = root.child();
  auto reader = startReader(*ws, readerCtx);
  EXPECT_FALSE(run(ws->ping(root, Millis(5000))));
  EXPECT_FALSE(run(ws->ping(root, Millis(5000))));
  EXPECT_EQ(peer->pings_received(), 2u);
  // The server's pings are answered by the client's pending read.
  peer->ping("srv");
  EXPECT_TRUE(test::run_async(io, [&]() -> asio::awaitable<void> {
    while (!peer->wait_pongs(1, Millis(0))) co_await root.sleep(Millis(1));
  }()));
  readerCtx.cancel();
  EXPECT_TRUE(waitReader(reader));
}

TEST_F(WebSocketTest, PingTimesOutWhenNoPongComes) {
  FakeTunnelServer server(FakeTunnelServer::Options{.readOnAccept = false});
  auto [ws, peer] = link(server);
  ASSERT_TRUE(ws && peer);
  auto reader = startReader(*ws, root);
  Error err = run(ws->ping(root, Millis(50)));
  ASSERT_TRUE(err);
  EXPECT_TRUE(is_timeout(err)) << err.message();
  ws->close_now();
  EXPECT_TRUE(waitReader(reader));
}

TEST_F(WebSocketTest, CloseFromTheClientReachesTheServer) {
  for (bool readerRunning : {true, false}) {
    SCOPED_TRACE(readerRunning ? "with a reader" : "without a reader");
    FakeTunnelServer server;
    auto [ws, peer] = link(server);
    ASSERT_TRUE(ws && peer);
    std::shared_ptr<Reader> reader;
    if (readerRunning) reader = startReader(*ws, root);
    EXPECT_FALSE(run(ws->close(root, kCloseNormal, "bye")));
    auto closed = peer->wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, kCloseNormal);
    EXPECT_EQ(closed->reason, "bye");
    EXPECT_FALSE(ws->is_open());
    if (reader) {
      ASSERT_TRUE(waitReader(reader));
      EXPECT_TRUE(reader->error);
    }
    // Nothing more can be written after the close.
    EXPECT_TRUE(run(ws->write_text(root, "late")));
  }
}

TEST_F(WebSocketTest, CloseNowAndCancellationEndPendingReads) {
  struct Case {
    const char* name;
    bool cancel;  // cancel the read's context, or close_now()
  };
  for (const Case& c : std::vector<Case>{{"close_now", false}, {"cancelled read", true}}) {
    SCOPED_TRACE(c.name);
    FakeTunnelServer server;
    auto [ws, peer] = link(server);
    ASSERT_TRUE(ws && peer);
    Context ctx = root.child();
    Error stop = Error::make("session over");
    auto reader = startReader(*ws, ctx);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      if (c.cancel) {
        ctx.cancel(stop);
      } else {
        ws->close_now();
      }
      co_return;
    }, asio::detached);
    ASSERT_TRUE(waitReader(reader));
    if (c.cancel) {
      EXPECT_TRUE(reader->error.is(stop));
    } else {
      EXPECT_EQ(reader->error.message(), "websocket: use of closed connection");
    }
    auto closed = peer->wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, kCloseAbnormal);
  }
}

TEST_F(WebSocketTest, ConcurrentWritersNeverInterleave) {
  FakeTunnelServer server;
  auto [ws, peer] = link(server);
  ASSERT_TRUE(ws && peer);
  constexpr int kWriters = 4, kEach = 10;
  constexpr std::size_t kSize = 100'000;  // two socket writes per message at least
  int finished = 0;
  for (int w = 0; w < kWriters; ++w) {
    asio::co_spawn(io, [&, w]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        std::string data(kSize, static_cast<char>('A' + w));
        data[0] = static_cast<char>(i);  // the order of one writer's messages
        Error err;
        if (w % 2) {
          err = co_await ws->write_binary(root, std::move(data));
        } else {
          err = co_await ws->write_text(root, std::move(data));
        }
        EXPECT_FALSE(err) << err.message();
      }
      ++finished;
    }, asio::detached);
  }
  ASSERT_TRUE(test::run_async(io, [&]() -> asio::awaitable<void> {
    while (finished < kWriters) co_await root.sleep(Millis(1));
  }()));
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto message = peer->receive();
    ASSERT_TRUE(message) << "message " << n;
    ASSERT_EQ(message->data.size(), kSize);
    int w = message->data[1] - 'A';
    ASSERT_GE(w, 0);
    ASSERT_LT(w, kWriters);
    EXPECT_EQ(message->binary, w % 2 == 1);
    EXPECT_EQ(message->data.find_first_not_of(static_cast<char>('A' + w), 1), std::string::npos);
    EXPECT_EQ(message->data[0], static_cast<char>(next[w]++));
  }
}

TEST_F(WebSocketTest, AWriteThatCannotFinishTimesOutAndClosesTheConnection) {
  // The server never reads, so the socket buffers fill and a write stalls.
  FakeTunnelServer server(FakeTunnelServer::Options{.readOnAccept = false});
  auto [ws, peer] = link(server, WebSocketOptions{.writeTimeout = Millis(100)});
  ASSERT_TRUE(ws && peer);
  Error err;
  for (int i = 0; i < 1000 && !err; ++i) err = run(ws->write_binary(root, std::string(1 << 20, 'x')));
  ASSERT_TRUE(err);
  EXPECT_TRUE(is_timeout(err)) << err.message();
  EXPECT_FALSE(ws->is_open());
}

TEST_F(WebSocketTest, AWriteWhoseContextEndsInTheQueueIsNotSent) {
  // The first message goes out in many socket writes, each a turn of the
  // loop; the second waits in the queue meanwhile and its context ends.
  FakeTunnelServer server(FakeTunnelServer::Options{.discardMessages = true});
  auto [ws, peer] = link(server, WebSocketOptions{.writeTimeout = Millis(0)});
  ASSERT_TRUE(ws && peer);
  constexpr std::size_t kBlocking = 4u << 20;
  Context dropped = root.child();
  Error stop = Error::make("stream cancelled");
  std::vector<Error> results(3);
  int finished = 0;
  std::vector<std::string> messages = {std::string(kBlocking, 'a'), std::string(10, 'b'), std::string(20, 'c')};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      results[i] = co_await ws->write_binary(i == 1 ? dropped : root, std::move(messages[i]));
      ++finished;
    }, asio::detached);
  }
  ASSERT_TRUE(test::run_async(io, [&]() -> asio::awaitable<void> {
    dropped.cancel(stop);
    while (finished < 3) co_await root.sleep(Millis(1));
  }()));
  EXPECT_FALSE(results[0]);
  EXPECT_TRUE(results[1].is(stop));
  EXPECT_FALSE(results[2]);
  ASSERT_TRUE(peer->wait_messages(2));
  EXPECT_FALSE(peer->wait_messages(3, Millis(50)));
  EXPECT_EQ(peer->bytes_received(), kBlocking + 20);
}

TEST_F(WebSocketTest, SecureWebSocketVerifiesTheServer) {
  FakeTunnelServer server(FakeTunnelServer::Options{.tls = true});
  auto untrusted = connect(server.ws_url());
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message(), HasSubstr("failed to verify certificate"));

  auto ws = connect(server.ws_url(), WebSocketOptions{.extraCaPem = server.ca_pem()});
  ASSERT_TRUE(ws) << ws.error().message();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  peer->send_text("over tls");
  auto message = test::run_async(io, (*ws)->read(root));
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->data, "over tls");
  auto reader = startReader(**ws, root);
  EXPECT_FALSE(run((*ws)->close(root, kCloseNormal, "bye")));
  auto closed = peer->wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, kCloseNormal);
  EXPECT_TRUE(waitReader(reader));
}

// A message lent in two parts arrives as one binary message holding both,
// in either direction (masked from the client, plain from the server), at
// the sizes where the WebSocket length field changes form.
TEST_F(WebSocketTest, AMessageWrittenInPartsArrivesWholeAcrossTheLengthForms) {
  WebSocketOptions client;
  WebSocketOptions server;
  auto pair = test::run_async(io, WebSocket::pair(root, client, server));
  ASSERT_TRUE(pair && *pair) << (pair ? (*pair).error().message() : "did not finish");
  WebSocket& a = *(*pair)->client;
  WebSocket& b = *(*pair)->server;
  const std::string head("\x01\x02\x03\x04\x02", 5);
  // Message sizes 5, 6, 125, 126, 65535, 65536, 65541 and 1 MiB + 5.
  for (std::size_t size : {0u, 1u, 120u, 121u, 65530u, 65531u, 65536u, 1u << 20}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 7 + size) % 251);
    const std::string want = head + payload;
    for (bool fromClient : {true, false}) {
      WebSocket& from = fromClient ? a : b;
      WebSocket& to = fromClient ? b : a;
      std::optional<Result<WsMessage>> got;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await to.read(root); }, asio::detached);
      EXPECT_FALSE(run(from.write_binary_parts(root, head, payload))) << size;
      ASSERT_TRUE(waitUntil([&] { return got.has_value(); })) << size;
      ASSERT_TRUE(*got) << size << ": " << got->error().message();
      EXPECT_TRUE((*got)->binary) << size;
      EXPECT_EQ((*got)->data.size(), want.size()) << size;
      EXPECT_TRUE((*got)->data == want) << size << (fromClient ? " from the client" : " from the server");
    }
  }
}

// The writer reads a lent message from the caller's memory: a caller that
// gives up while its message is on the wire gets its context's cause, but
// only once nothing reads that memory any more, so whatever it does with
// the memory next cannot change what the peer receives.
TEST_F(WebSocketTest, ALentMessageIsNotTouchedOnceItsCallerGaveUpAndReturned) {
  RawServer server(io);
  bool accepted = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { accepted = co_await server.accept(); }, asio::detached);
  auto ws = connect(server.url(), WebSocketOptions{.writeTimeout = Millis(0)});
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE(waitUntil([&] { return accepted; }));

  const std::string head = "head!";
  std::string payload(32u << 20, '\0');  // far more than the socket buffers hold
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 % 251);
  const std::string want = head + payload;
  Context writeCtx = root.child();
  Error stop = Error::make("stream cancelled");
  Error result;
  bool returned = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await (*ws)->write_binary_parts(writeCtx, head, payload);
    // The caller's memory is its own again.
    std::fill(payload.begin(), payload.end(), 'x');
    returned = true;
  }, asio::detached);

  // Frame header: 2 bytes, an 8-byte length, the 4-byte mask.
  constexpr std::size_t kHeader = 14;
  const std::size_t total = kHeader + want.size();
  auto first = test::run_async(io, server.take(1000));  // the message is on the wire
  ASSERT_TRUE(first && *first);
  writeCtx.cancel(stop);
  std::optional<std::string> rest;
  bool restRead = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    rest = co_await server.take(total - 1000);
    restRead = true;
  }, asio::detached);
  ASSERT_TRUE(waitUntil([&] { return returned && restRead; }));
  EXPECT_TRUE(result.is(stop)) << result.message();
  ASSERT_TRUE(rest);

  std::string frame = **first + *rest;
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x80 | kOpBinary);
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x80 | 127);
  std::uint64_t length = 0;
  for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(frame[i]);
  EXPECT_EQ(length, want.size());
  std::string got = frame.substr(kHeader);
  for (std::size_t i = 0; i < got.size(); ++i) got[i] = static_cast<char>(got[i] ^ frame[10 + i % 4]);
  EXPECT_TRUE(got == want) << "the peer received bytes changed after the call returned";
}

TEST_F(WebSocketTest, APairInsideTheProcessCarriesMessagesBothWaysAndItsLimits) {
  WebSocketOptions client;
  WebSocketOptions server;
  server.maxMessageSize = 8;
  auto pair = test::run_async(io, WebSocket::pair(root, client, server));
  ASSERT_TRUE(pair && *pair) << (pair ? (*pair).error().message() : "did not finish");
  WebSocket& a = *(*pair)->client;
  WebSocket& b = *(*pair)->server;
  EXPECT_FALSE(run(a.write_text(root, "hello")));
  auto got = test::run_async(io, b.read(root));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->data, "hello");
  EXPECT_FALSE((*got)->binary);
  EXPECT_FALSE(run(b.write_binary(root, std::string("\0\1", 2))));
  got = test::run_async(io, a.read(root));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->data, std::string("\0\1", 2));
  EXPECT_TRUE((*got)->binary);
  // Each end keeps its own options: the server end takes 8 bytes at most.
  // A reader on the client end answers the close that follows.
  auto reader = startReader(a, root);
  EXPECT_FALSE(run(a.write_text(root, "far too long")));
  Error tooBig = nextReadError(b);
  ASSERT_TRUE(tooBig.as<CloseKind>()) << tooBig.message();
  EXPECT_EQ(tooBig.as<CloseKind>()->code, kCloseTooBig);
  EXPECT_TRUE(waitReader(reader));
  ASSERT_TRUE(reader->error.as<CloseKind>()) << reader->error.message();
  EXPECT_EQ(reader->error.as<CloseKind>()->code, kCloseTooBig);
}

// A close handshake that crosses the peer's last message and its own close
// frame: both land in one read, the last message is delivered, and then the
// read and the close operation must both end. Whichever operation starts
// first, neither may wait for the other forever.
TEST_F(WebSocketTest, ACloseCrossingThePeersCloseEndsTheReadAndTheClose) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "close started first" : "read started first");
    WebSocketOptions options;
    auto pair = test::run_async(io, WebSocket::pair(root, options, options));
    ASSERT_TRUE(pair && *pair);
    WebSocket& a = *(*pair)->client;
    WebSocket& b = *(*pair)->server;
    EXPECT_FALSE(run(b.write_text(root, "last")));
    bool bClosed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await b.close(root.with_timeout(Millis(5000)), 4001, "peer");
      bClosed = true;
    }, asio::detached);
    // Let both frames reach a's socket before a reads anything.
    ASSERT_TRUE(test::run_async(io, root.sleep(Millis(20))));

    std::shared_ptr<Reader> reader;
    bool aClosed = false;
    auto closeA = [&]() -> asio::awaitable<void> {
      co_await a.close(root.with_timeout(Millis(500)), 4000, "mine");
      aClosed = true;
    };
    if (!closeFirst) reader = startReader(a, root);
    asio::co_spawn(io, closeA(), asio::detached);
    if (closeFirst) reader = startReader(a, root);

    ASSERT_TRUE(waitReader(reader)) << "the read never ended";
    EXPECT_TRUE(reader->error);
    if (!closeFirst) {
      // The last message was read before the close frame behind it, whose
      // code then says why the connection ended. (A close handshake that
      // starts first drops what arrives after its close frame.)
      ASSERT_EQ(reader->messages.size(), 1u) << reader->error.message();
      EXPECT_EQ(reader->messages[0].data, "last");
      const auto* kind = reader->error.as<CloseKind>();
      ASSERT_TRUE(kind) << reader->error.message();
      EXPECT_EQ(kind->code, 4001);
      EXPECT_EQ(kind->reason, "peer");
    }
    EXPECT_TRUE(test::run_async(io, [&]() -> asio::awaitable<void> {
      while (!aClosed || !bClosed) co_await root.sleep(Millis(1));
    }()));
  }
}

// A server that sends its close frame and then neither answers nor ends the
// TCP connection: the client drops the connection after its close time-out
// and still reports the server's close code.
TEST_F(WebSocketTest, AServerThatNeverEndsTheConnectionAfterItsCloseIsDropped) {
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<websocket::stream<tcp::socket>> server;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    server.emplace(std::move(socket));
    auto [aec] = co_await server->async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    // Close code 4001, written as raw bytes so nothing of the server's
    // stream takes part in the handshake after it.
    static const unsigned char closeFrame[] = {0x88, 0x02, 0x0f, 0xa1};
    co_await asio::async_write(server->next_layer(), asio::buffer(closeFrame), asio::as_tuple(asio::use_awaitable));
  }, asio::detached);

  WebSocketOptions options;
  options.closeTimeout = Millis(100);
  auto ws = connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", options);
  ASSERT_TRUE(ws) << ws.error().message();
  Error err = nextReadError(**ws);
  const auto* kind = err.as<CloseKind>();
  ASSERT_TRUE(kind) << err.message();
  EXPECT_EQ(kind->code, 4001);
  EXPECT_FALSE((*ws)->is_open());
}

TEST_F(WebSocketTest, APairIsNotMadeOnAnEndedContext) {
  Context ended = root.child();
  ended.cancel(Error::make("stopped"));
  WebSocketOptions options;
  auto pair = test::run_async(io, WebSocket::pair(ended, options, options));
  ASSERT_TRUE(pair);
  ASSERT_FALSE(*pair);
  EXPECT_EQ((*pair).error().message(), "stopped");
}

// The server's close frame says why the connection ended, also when the
// connection then ends another way while the client waits for the server to
// end the TCP connection: its reader's context ends (a heartbeat that ran
// out), or the connection is closed at once (a write that failed).
TEST_F(WebSocketTest, AServersCloseFrameIsWhatTheReadReportsWhateverEndsTheConnectionAfterIt) {
  for (bool cancelRead : {true, false}) {
    SCOPED_TRACE(cancelRead ? "the read's context ends" : "close_now");
    RawServer server(io);
    Context readCtx = root.child();
    auto [ws, reader] = closedByServer(server, readCtx, 4409, "replaced");
    ASSERT_TRUE(ws && reader);
    EXPECT_FALSE(reader->done);
    if (cancelRead) {
      readCtx.cancel(timeout_error("heartbeat failed (connection lost): no pong"));
    } else {
      ws->close_now();
    }
    ASSERT_TRUE(waitReader(reader));
    const auto* kind = reader->error.as<CloseKind>();
    ASSERT_TRUE(kind) << reader->error.message();
    EXPECT_EQ(kind->code, 4409);
    EXPECT_EQ(kind->reason, "replaced");
    EXPECT_EQ(reader->error.message(), "websocket: close 4409: replaced");
    EXPECT_FALSE(ws->is_open());
  }
}

// Writes made after the server's close frame wait (the stream holds its
// write side until the server ends the TCP connection). When the read then
// ends, every one of them ends too, with the server's close as the reason,
// not as a write the program cancelled or a connection it closed itself.
TEST_F(WebSocketTest, WritesWaitingWhenTheReadEndsFailWithWhyTheConnectionEnded) {
  RawServer server(io);
  auto [ws, reader] = closedByServer(server, root, 4001, "going away");
  ASSERT_TRUE(ws && reader);
  std::vector<Error> results(2);
  int finished = 0;
  spawnWrite(ws->write_text(root, "in the stream"), results[0], finished);
  spawnWrite(ws->write_binary(root, std::string("in the queue")), results[1], finished);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    server.drop();
    co_return;
  }, asio::detached);
  ASSERT_TRUE(waitUntil([&] { return finished == 2 && reader->done; }));
  ASSERT_TRUE(reader->error.as<CloseKind>()) << reader->error.message();
  EXPECT_EQ(reader->error.as<CloseKind>()->code, 4001);
  for (const Error& err : results) {
    const auto* kind = err.as<CloseKind>();
    ASSERT_TRUE(kind) << err.message();
    EXPECT_EQ(kind->code, 4001);
    EXPECT_EQ(err.message(), "websocket: close 4001: going away");
  }
  // Later writes are refused with the same reason.
  EXPECT_EQ(run(ws->write_text(root, "late")).message(), "websocket: close 4001: going away");
}

// A message far larger than the socket buffers is on the wire while the
// server does not read. Pings and urgent messages queued meanwhile go out
// right after it, ahead of the ordinary messages queued before them; among
// themselves each kind keeps its order.
TEST_F(WebSocketTest, PingsAndUrgentMessagesGoAheadOfTheMessagesWaiting) {
  RawServer server(io);
  constexpr std::size_t kOnTheWire = 32u << 20;
  bool started = false, go = false, served = false;
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (!co_await server.accept()) co_return;
    auto head = co_await server.take(2);
    started = true;
    while (!go) co_await root.sleep(Millis(1));
    if (!head) co_return;
    auto frame = co_await server.next(*head);
    for (int i = 0; frame && i < 5; ++i) {
      seen.push_back(describeFrame(*frame));
      if (frame->opcode == kOpPing && !co_await server.send(kOpPong, frame->payload)) co_return;
      if (i < 4) frame = co_await server.next();
    }
    served = true;
  }, asio::detached);

  auto ws = connect(server.url(), WebSocketOptions{.writeTimeout = Millis(0)});
  ASSERT_TRUE(ws) << ws.error().message();
  auto reader = startReader(**ws, root);  // sees the pong
  std::vector<Error> results(5);
  int finished = 0;
  spawnWrite((*ws)->write_binary(root, std::string(kOnTheWire, 'x')), results[0], finished);
  ASSERT_TRUE(waitUntil([&] { return started; }));
  spawnWrite((*ws)->write_text(root, "first"), results[1], finished);
  spawnWrite((*ws)->ping(root, Millis(5000)), results[2], finished);
  spawnWrite((*ws)->write_text(root, "urgent", Priority::Urgent), results[3], finished);
  spawnWrite((*ws)->write_text(root, "second"), results[4], finished);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    go = true;
    co_return;
  }, asio::detached);
  ASSERT_TRUE(waitUntil([&] { return served && finished == 5; }));
  EXPECT_THAT(seen, ::testing::ElementsAre("binary of " + std::to_string(kOnTheWire) + " bytes", "ping",
                                           "text urgent", "text first", "text second"));
  for (const Error& err : results) EXPECT_FALSE(err) << err.message();
  (*ws)->close_now();
  EXPECT_TRUE(waitReader(reader));
}

// The write limit of a message runs from when it goes on the wire: one that
// waited behind another for longer than the limit still goes out, as long
// as its own write does not stall that long. The server takes each message
// only after a pause shorter than the limit, so the second one spends more
// than the limit in all, but less on the wire.
TEST_F(WebSocketTest, TheWriteLimitLeavesOutTheTimeAMessageWaitedInTheQueue) {
  if (test::emulated()) GTEST_SKIP() << "under an emulator a pause cannot be told from a slow copy";
  RawServer server(io);
  constexpr std::size_t kOnTheWire = 32u << 20;  // far more than the socket buffers hold
  constexpr Millis kLimit{2000};
  constexpr Millis kPause{1200};
  int taken = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (!co_await server.accept()) co_return;
    for (int i = 0; i < 2; ++i) {
      co_await root.sleep(kPause);
      auto frame = co_await server.next();
      if (!frame || frame->size != kOnTheWire) co_return;
      ++taken;
    }
  }, asio::detached);

  auto ws = connect(server.url(), WebSocketOptions{.writeTimeout = kLimit});
  ASSERT_TRUE(ws) << ws.error().message();
  std::vector<Error> results(2);
  int finished = 0;
  spawnWrite((*ws)->write_binary(root, std::string(kOnTheWire, 'a')), results[0], finished);
  spawnWrite((*ws)->write_binary(root, std::string(kOnTheWire, 'b')), results[1], finished);
  ASSERT_TRUE(waitUntil([&] { return finished == 2; }));
  EXPECT_FALSE(results[0]) << results[0].message();
  EXPECT_FALSE(results[1]) << results[1].message();
  ASSERT_TRUE(waitUntil([&] { return taken == 2; }));
  EXPECT_TRUE((*ws)->is_open());
}

// The close handshake does not wait for the messages queued before it: its
// frame follows the one on the wire, and the messages left behind fail.
TEST_F(WebSocketTest, ACloseGoesAheadOfTheMessagesWaiting) {
  RawServer server(io);
  constexpr std::size_t kOnTheWire = 32u << 20;
  bool started = false, go = false, served = false;
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (!co_await server.accept()) co_return;
    auto head = co_await server.take(2);
    started = true;
    while (!go) co_await root.sleep(Millis(1));
    if (!head) co_return;
    auto frame = co_await server.next(*head);
    if (frame) seen.push_back(describeFrame(*frame));
    frame = co_await server.next();
    if (frame) seen.push_back(describeFrame(*frame));
    // Answer the close and end the connection, as a server does.
    if (frame && frame->opcode == kOpClose && co_await server.sendClose(kCloseNormal, "")) server.drop();
    served = true;
  }, asio::detached);

  auto ws = connect(server.url(), WebSocketOptions{.writeTimeout = Millis(0)});
  ASSERT_TRUE(ws) << ws.error().message();
  std::vector<Error> results(3);
  int finished = 0;
  spawnWrite((*ws)->write_binary(root, std::string(kOnTheWire, 'x')), results[0], finished);
  ASSERT_TRUE(waitUntil([&] { return started; }));
  spawnWrite((*ws)->write_text(root, "left behind"), results[1], finished);
  spawnWrite((*ws)->close(root, kCloseNormal, "bye"), results[2], finished);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    go = true;
    co_return;
  }, asio::detached);
  ASSERT_TRUE(waitUntil([&] { return served && finished == 3; }));
  EXPECT_THAT(seen, ::testing::ElementsAre("binary of " + std::to_string(kOnTheWire) + " bytes", "close"));
  EXPECT_FALSE(results[0]) << results[0].message();
  EXPECT_EQ(results[1].message(), "websocket: use of closed connection");
  EXPECT_FALSE(results[2]) << results[2].message();
  EXPECT_FALSE((*ws)->is_open());
}

}  // namespace
}  // namespace harlune::net
