/*
 * Runs one serve() coroutine per TCP connection: an optional TLS handshake, then plain requests
 * answered through the fake API until a WebSocket upgrade comes, which is accepted, refused or
 * left hanging by the current policy. An accepted connection becomes a PeerImpl that wait_peer()
 * hands to the test. Stream work stays on the server loop: test calls post actions to it, one
 * coroutine reads and one writes, and results travel back through monitors that the waiting calls
 * sleep on. Shutdown halts the loop, frees the streams, then stops the loop.
 */
#include "support/fake_tunnel_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>

#include "support/fake_reply_writer.hpp"
#include "support/fake_server_base.hpp"

namespace harlune::test {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using net::Stream;

std::string HandshakeRecord::header(std::string_view name) const {
  const std::string* value = net::find_header(headers, name);
  return value ? *value : std::string();
}

bool HandshakeRecord::has_header(std::string_view name) const { return net::find_header(headers, name) != nullptr; }

namespace {

// One accepted WebSocket connection. Its stream lives on the server loop;
// the test thread talks to it through posted actions and the monitor.
class PeerImpl final : public FakeTunnelServer::Peer, public std::enable_shared_from_this<PeerImpl> {
 public:
  // `data` is the message, the ping payload or the close reason, depending on the kind; `code`
  // matters for Close alone.
  struct Outgoing {
    enum class Kind { Text, Binary, Ping, Close } kind;
    std::string data;
    int code = 0;
  };

  PeerImpl(ServerLoop& loop, Stream stream, HandshakeRecord handshake, const FakeTunnelServer::Options& options)
      : loop_(loop), handshake_(std::move(handshake)), discard_(options.discardMessages) {
    ws_.emplace(std::move(stream));
    ws_->read_message_max(options.maxMessage);
    ws_->auto_fragment(false);
    // The stream calls this from within a read, so pings and pongs are counted only while
    // readLoop() runs.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      monitor_.update([&] {
        if (kind == websocket::frame_type::pong) ++pongs_;
        if (kind == websocket::frame_type::ping) ++pings_;
      });
    });
  }

  websocket::stream<Stream>& ws() { return *ws_; }

  // The stream belongs to the server's loop: it goes before the loop does.
  void release_stream() { ws_.reset(); }

  const HandshakeRecord& handshake() const override { return handshake_; }

  void send_text(std::string data) override { enqueue({Outgoing::Kind::Text, std::move(data)}); }
  void send_binary(std::string data) override { enqueue({Outgoing::Kind::Binary, std::move(data)}); }
  void ping(std::string payload) override { enqueue({Outgoing::Kind::Ping, std::move(payload)}); }
  void close(int code, std::string reason) override { enqueue({Outgoing::Kind::Close, std::move(reason), code}); }

  // Closes below the WebSocket layer; a running readLoop() then fails its read and records 1006.
  void drop() override {
    auto self = shared_from_this();
    loop_.post([self] { self->ws_->next_layer().close(); });
  }

  void start_reading() override {
    auto self = shared_from_this();
    loop_.post([self] {
      // A stream allows one read at a time, so repeated calls must not start a second loop.
      if (self->reading_) return;
      self->reading_ = true;
      asio::co_spawn(self->loop_.io(), self->readLoop(), asio::detached);
    });
  }

  std::optional<FakeWsMessage> receive(std::chrono::milliseconds limit) override {
    std::optional<FakeWsMessage> out;
    // Also wakes when the connection ends, so a test need not sit out the limit; messages queued
    // before the end are still handed out first.
    monitor_.wait_for(limit, [&] { return !inbox_.empty() || closed_.has_value(); });
    monitor_.locked([&] {
      if (!inbox_.empty()) {
        out = std::move(inbox_.front());
        inbox_.pop_front();
      }
      return 0;
    });
    return out;
  }

  std::optional<FakeWsClose> wait_closed(std::chrono::milliseconds limit) override {
    monitor_.wait_for(limit, [&] { return closed_.has_value(); });
    return monitor_.locked([&] { return closed_; });
  }

  ::testing::AssertionResult wait_pongs(std::uint64_t n, std::chrono::milliseconds limit) override {
    if (monitor_.wait_for(limit, [&] { return pongs_ >= n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "peer saw " << monitor_.locked([&] { return pongs_; }) << " pongs, waited for "
                                         << n;
  }

  ::testing::AssertionResult wait_pings(std::uint64_t n, std::chrono::milliseconds limit) override {
    if (monitor_.wait_for(limit, [&] { return pings_ >= n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "peer saw " << monitor_.locked([&] { return pings_; }) << " pings, waited for "
                                         << n;
  }

  ::testing::AssertionResult wait_messages(std::uint64_t n, std::chrono::milliseconds limit) override {
    if (monitor_.wait_for(limit, [&] { return messages_ >= n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "peer saw " << messages_received() << " messages, waited for " << n;
  }

  std::uint64_t messages_received() const override { return monitor_.locked([&] { return messages_; }); }
  std::uint64_t bytes_received() const override { return monitor_.locked([&] { return bytes_; }); }
  std::uint64_t pings_received() const override { return monitor_.locked([&] { return pings_; }); }

  asio::awaitable<void> readLoop() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // After a close this side started, the close operation reports how
        // the connection ended (the read may just be aborted).
        if (ec == websocket::error::closed || !closing_) {
          recordEnd(ec == websocket::error::closed);
          ws_->next_layer().close();
        }
        co_return;
      }
      bool binary = ws_->got_binary();
      std::size_t size = buffer.size();
      std::string data;
      if (!discard_) data.assign(static_cast<const char*>(buffer.data().data()), size);
      // async_read() appends to the buffer; without this the next message would begin with the old
      // bytes.
      buffer.consume(size);
      // Counters and inbox change in one update, so a test woken by wait_messages() finds the
      // message already queued. With discard_ only the counters move.
      monitor_.update([&] {
        ++messages_;
        bytes_ += size;
        if (!discard_) inbox_.push_back(FakeWsMessage{binary, std::move(data)});
      });
    }
  }

 private:
  // Notes how the connection ended, once: the client's close frame, or an
  // abnormal end without one.
  void recordEnd(bool closeFrame) {
    FakeWsClose how{1006, ""};
    if (closeFrame) {
      how.code = ws_->reason().code;
      how.reason.assign(ws_->reason().reason.data(), ws_->reason().reason.size());
    }
    monitor_.update([&] {
      // The read loop and the close operation may both report an end; the first one stands.
      if (!closed_) closed_ = std::move(how);
    });
  }

  // Posting moves the item to the loop thread, where outbox_ and writing_ live. At most one
  // writeLoop() runs, because a stream allows one write at a time, and a close waits its turn
  // behind messages queued earlier.
  void enqueue(Outgoing out) {
    auto self = shared_from_this();
    loop_.post([self, out = std::move(out)]() mutable {
      self->outbox_.push_back(std::move(out));
      if (!self->writing_) {
        self->writing_ = true;
        asio::co_spawn(self->loop_.io(), self->writeLoop(), asio::detached);
      }
    });
  }

  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    while (!outbox_.empty()) {
      // Moved into the coroutine so the bytes stay put during the write while new items join the
      // queue.
      Outgoing out = std::move(outbox_.front());
      outbox_.pop_front();
      switch (out.kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary:
          ws_->text(out.kind == Outgoing::Kind::Text);
          co_await ws_->async_write(asio::buffer(out.data), asio::as_tuple(asio::use_awaitable));
          break;
        case Outgoing::Kind::Ping:
          // The payload ends at its first zero byte and must fit a control frame, 125 bytes at
          // most.
          co_await ws_->async_ping(websocket::ping_data(out.data.c_str()), asio::as_tuple(asio::use_awaitable));
          break;
        case Outgoing::Kind::Close: {
          websocket::close_reason reason;
          reason.code = static_cast<std::uint16_t>(out.code);
          // The reason is cut to what a close frame holds: 125 bytes less two for the code leaves
          // 123.
          reason.reason.assign(out.data.data(), std::min(out.data.size(), reason.reason.max_size()));
          // Set before the close starts, so that an aborted read leaves the recording to this side
          // and does not note 1006 first.
          closing_ = true;
          // With a control callback set, the stream's read can stop to call
          // it while holding the read side, and this close can then wait for
          // the read while the read waits for the close's write side: both
          // stay parked for good (Boost 1.81). Pings and pongs no longer
          // matter once this side closes.
          ws_->control_callback();
          auto [ec] = co_await ws_->async_close(reason, asio::as_tuple(asio::use_awaitable));
          // A non-zero code means that the client's close frame arrived; otherwise the end is
          // recorded as 1006.
          recordEnd(!ec && ws_->reason().code != 0);
          break;
        }
      }
    }
    // No suspension lies between the last empty check and this line, so an item posted later finds
    // writing_ false and starts a new loop.
    writing_ = false;
  }

  ServerLoop& loop_;
  // Optional so that the server can destroy it while a test still holds the peer.
  std::optional<websocket::stream<Stream>> ws_;
  HandshakeRecord handshake_;
  bool discard_;
  bool reading_ = false;  // loop thread
  bool closing_ = false;  // loop thread: this side sent a close frame
  bool writing_ = false;  // loop thread
  std::deque<Outgoing> outbox_;  // loop thread

  mutable Monitor monitor_;
  // From here on guarded by monitor_: the loop fills these in, the test thread reads or takes
  // them.
  std::deque<FakeWsMessage> inbox_;
  std::optional<FakeWsClose> closed_;
  std::uint64_t messages_ = 0, bytes_ = 0, pongs_ = 0, pings_ = 0;
};

enum class Policy { Accept, Refuse, Hold };

}  // namespace

struct FakeTunnelServer::Impl {
  Options options;
  ServerLoop loop;
  std::string caPem;

  Monitor monitor;
  Policy policy = Policy::Accept;  // guarded by monitor, with the refusal below
  int refuseStatus = 0;
  std::string refuseBody;
  net::HeaderList refuseHeaders;
  std::uint64_t connections = 0;
  std::vector<HandshakeRecord> handshakes;
  std::deque<std::shared_ptr<PeerImpl>> newPeers;
  std::vector<std::shared_ptr<PeerImpl>> peers;  // loop thread: keeps peers until the server stops
  FakeTunnelApi api;

  asio::awaitable<void> serve(tcp::socket socket) {
    std::uint64_t number = 0;
    // Counted before TLS, so a connection whose TLS handshake fails is included. The number also
    // goes into the records of its API requests.
    monitor.update([&] { number = ++connections; });
    std::optional<Stream> stream;
    if (options.tls) {
      stream.emplace(std::move(socket), loop.tls(options.identity));
      auto [ec] = co_await stream->tls()->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    } else {
      stream.emplace(std::move(socket));
    }

    // Kept across requests, since a read may already take in bytes of the next one.
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    for (;;) {
      http::request_parser<http::string_body> parser;
      auto [ec, n] = co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      request = parser.release();
      if (websocket::is_upgrade(request)) break;
      // The HTTP API: its connections stay open for the next request.
      if (!co_await answerApi(*stream, request, number)) {
        stream->close();
        co_return;
      }
    }
    HandshakeRecord record;
    record.target = std::string(request.target());
    for (const auto& field : request) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

    Policy now;
    int status = 0;
    std::string body;
    net::HeaderList headers;
    // Recording the handshake and reading the policy are one step: once wait_handshakes() has seen
    // this one, a policy change affects later ones only. The refusal is copied for use after the
    // monitor is released.
    monitor.update([&] {
      handshakes.push_back(record);
      now = policy;
      status = refuseStatus;
      body = refuseBody;
      headers = refuseHeaders;
    });

    if (now == Policy::Hold) {
      char byte[64];
      // Reads and throws away whatever comes, so the coroutine ends when the client gives up.
      for (;;) {
        auto [rec, got] = co_await stream->async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
      }
    }
    if (now == Policy::Refuse || !websocket::is_upgrade(request)) {
      // A status of 0 falls back to 400; 503 gives the line "HTTP/1.1 503 Service Unavailable".
      // Content-Length and Connection are added here, so the refusal's own headers should not
      // repeat them.
      std::string out = "HTTP/1.1 " + std::to_string(status ? status : 400) + " " +
                        std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status ? status : 400)))) +
                        "\r\n";
      for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
      out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      co_await asio::async_write(*stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      stream->close();
      co_return;
    }

    auto peer = std::make_shared<PeerImpl>(loop, std::move(*stream), std::move(record), options);
    // Listed before the accept is awaited, so the destructor can free the stream even if the
    // server stops midway.
    peers.push_back(peer);
    // The upgrade request was already read off the stream, so it is passed in rather than read
    // again.
    auto [aec] = co_await peer->ws().async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    // Announced only after the accept succeeded, so the test gets peers that can send at once.
    monitor.update([&] { newPeers.push_back(peer); });
    if (options.readOnAccept) peer->start_reading();
  }

  asio::awaitable<bool> answerApi(Stream& stream, const http::request<http::string_body>& message, std::uint64_t number) {
    RecordedRequest request = record_request(message, message.chunked(), number);
    // Taken before the request is moved into answer().
    bool head = request.method == "HEAD";
    FakeReply reply = api.answer(std::move(request));
    // False makes serve() close the connection: sending failed, or the client asked not to keep it
    // open.
    co_return co_await send_reply(stream, reply, head) && message.keep_alive();
  }
};

FakeTunnelServer::FakeTunnelServer() : FakeTunnelServer(Options{}) {}

FakeTunnelServer::FakeTunnelServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->loop.tls(impl_->options.identity);
    impl_->caPem = test_ca().cert_pem();
  }
  // Comes last, since serve() reads the options without a lock. The raw pointer holds because the
  // destructor stops the loop before it gives up impl_.
  impl_->loop.start([impl = impl_.get()](tcp::socket socket) { return impl->serve(std::move(socket)); });
}

// A test may keep its Peer longer than the server, so the streams are freed here and not with the
// last reference. Such a peer still gives its queued messages and counts, but calls that post to
// the loop must not follow.
FakeTunnelServer::~FakeTunnelServer() {
  impl_->loop.halt();
  for (auto& peer : impl_->peers) peer->release_stream();
  impl_->loop.stop();
}

std::uint16_t FakeTunnelServer::port() const { return impl_->loop.port(); }

std::string FakeTunnelServer::ws_url(std::string_view path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

const std::string& FakeTunnelServer::ca_pem() const { return impl_->caPem; }

std::string FakeTunnelServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

FakeTunnelApi& FakeTunnelServer::api() { return impl_->api; }

void FakeTunnelServer::refuse_handshakes(int status, std::string body, net::HeaderList headers) {
  impl_->monitor.update([&] {
    // The policy and its refusal change together, so serve() cannot pair a new status with an old
    // body.
    impl_->policy = Policy::Refuse;
    impl_->refuseStatus = status;
    impl_->refuseBody = std::move(body);
    impl_->refuseHeaders = std::move(headers);
  });
}

void FakeTunnelServer::accept_handshakes() {
  impl_->monitor.update([&] { impl_->policy = Policy::Accept; });
}

void FakeTunnelServer::hold_handshakes() {
  impl_->monitor.update([&] { impl_->policy = Policy::Hold; });
}

std::uint64_t FakeTunnelServer::connections() const {
  return impl_->monitor.locked([&] { return impl_->connections; });
}

std::vector<HandshakeRecord> FakeTunnelServer::handshakes() const {
  return impl_->monitor.locked([&] { return impl_->handshakes; });
}

::testing::AssertionResult FakeTunnelServer::wait_handshakes(std::size_t n, std::chrono::milliseconds limit) const {
  // Refused and held handshakes count too, and each is counted before its answer is sent.
  if (impl_->monitor.wait_for(limit, [&] { return impl_->handshakes.size() >= n; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "server saw " << handshakes().size() << " handshakes, waited for " << n;
}

std::shared_ptr<FakeTunnelServer::Peer> FakeTunnelServer::wait_peer(std::chrono::milliseconds limit) {
  std::shared_ptr<Peer> peer;
  // Each peer is handed out once, and null means that none was accepted in time. The server keeps
  // its own reference, so dropping the result does not end the connection.
  impl_->monitor.wait_for(limit, [&] { return !impl_->newPeers.empty(); });
  impl_->monitor.locked([&] {
    if (!impl_->newPeers.empty()) {
      peer = impl_->newPeers.front();
      impl_->newPeers.pop_front();
    }
    return 0;
  });
  return peer;
}

}  // namespace harlune::test
