/*
 * Accepts loopback connections, reads the requests on each in sequence and lets a handler choose
 * the replies while tests observe from other threads. For each accepted socket the loop runs
 * Impl::serve, which does the TLS handshake and the connection counting around exchanges; that in
 * turn parses a request, gets a reply from answer, records the request and sends the reply. Tests
 * see the results through fields guarded by monitor, on which the waiting methods block, whereas
 * the live streams belong to the loop thread and are reached by posting to it. Two separate
 * helpers provide ports where a connection attempt is refused or left unanswered.
 */
#include "support/fake_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "support/fake_reply_writer.hpp"
#include "support/fake_server_base.hpp"

namespace harlune::test {

namespace http = boost::beast::http;
using net::Stream;

// A header sent with an empty value gives the same result as an absent one; has_header tells them
// apart.
std::string RecordedRequest::header(std::string_view name) const {
  const std::string* value = net::find_header(headers, name);
  return value ? *value : std::string();
}

bool RecordedRequest::has_header(std::string_view name) const { return net::find_header(headers, name) != nullptr; }

FakeReply FakeReply::text(int status, std::string body, std::string contentType) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

FakeReply FakeReply::stall() {
  FakeReply r;
  r.noAnswer = true;
  // With noAnswer alone the server would go on reading and dropping what arrives, and the client's
  // window would never fill.
  r.ending = Ending::Stall;
  return r;
}

struct FakeHttpServer::Impl {
  Options options;
  ServerLoop loop;
  std::string caPem;
  Monitor monitor;
  FakeHandler handler;                    // guarded by monitor
  std::vector<RecordedRequest> recorded;  // guarded by monitor
  std::uint64_t connections = 0;          // guarded by monitor
  std::uint64_t open = 0;                 // guarded by monitor
  std::set<std::uint64_t> closed;         // numbers of the connections gone; guarded by monitor
  // Points at Stream objects that live in the coroutine frames of serve, so each pointer has to be
  // erased before its frame ends.
  std::set<Stream*> streams;              // loop thread only

  FakeReply answer(const RecordedRequest& request) {
    // The handler is copied under the lock but called outside it, so set_handler can replace it
    // during a call and the handler itself may use the server's getters. A request already being
    // answered keeps the old handler.
    FakeHandler h = monitor.locked([&] { return handler; });
    if (!h) return FakeReply::text(200, "ok");
    return h(request);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::uint64_t number = 0;
    monitor.update([&] {
      // Numbers start at 1 and change in the same update as open, so no observer sees a connection
      // counted in one and not in the other.
      number = ++connections;
      ++open;
    });
    // Each write goes out at once, as real servers have it: a reply must
    // not wait for an acknowledgement when the server closes right after it
    // (a close with request bytes left unread resets the connection and
    // drops whatever was still queued).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::optional<Stream> stream;
    if (options.tls) {
      stream.emplace(std::move(socket), loop.tls(options.identity));
    } else {
      stream.emplace(std::move(socket));
    }
    // Registered before the handshake, so close_connections also reaches a client that is stuck in
    // the middle of TLS.
    streams.insert(&*stream);
    bool ok = true;
    if (stream->tls()) {
      auto [ec] = co_await stream->tls()->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      // A failed handshake skips the exchanges but still passes through the cleanup below, which
      // keeps open balanced with the increment above.
      ok = !ec;
    }
    if (ok) co_await exchanges(*stream, number);
    streams.erase(&*stream);
    stream->close();
    // Published only after close() was called, so a test woken by the count or by the number does
    // not run ahead of the closing.
    monitor.update([&] {
      --open;
      closed.insert(number);
    });
  }

  asio::awaitable<void> exchanges(Stream& stream, std::uint64_t number) {
    static constexpr std::string_view kTooLarge =
        "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Beast reads as much as the buffer has room for, at least 512 bytes: an
    // empty buffer would take a 64 MiB upload in 131,072 reads (minutes under
    // an emulator), a reserved one in 64 KiB pieces.
    boost::beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    std::vector<char> piece(64 * 1024);
    for (;;) {
      // The head first, then the body piece by piece: the server decides
      // how much of it to read before it answers.
      http::request_parser<http::buffer_body> parser;
      // Beast's own default limit would fail large uploads with a parse error; options.maxBody is
      // enforced by hand instead, with a 413 reply.
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A declared length is refused before any body is read. A chunked request declares none and
      // is caught by the running count further down. Requests refused either way are not recorded,
      // so requests() does not include them.
      if (parser.content_length() && *parser.content_length() > options.maxBody) {
        co_await write_all(stream, kTooLarge);
        co_return;
      }
      RecordedRequest request = record_request(parser.get().base(), parser.chunked(), number);
      while (!parser.is_done()) {
        std::size_t room = piece.size();
        if (options.answerAfterBody) {
          // Leaves the loop before room could become 0; with answerAfterBody set to 0 no body
          // piece is read at all.
          if (request.bodySize >= *options.answerAfterBody) break;
          // Keeps the count from passing the limit: for a limit of 100,000 and 65,536 bytes
          // already read, room shrinks to 34,464.
          room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *options.answerAfterBody - request.bodySize));
        }
        auto& body = parser.get().body();
        body.data = piece.data();
        body.size = room;
        auto [rec, rn] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        // Beast reports need_buffer when the supplied piece is full and more body is to come. That
        // is the normal case for a large body, and the next round supplies the piece again.
        if (rec == http::error::need_buffer) rec = {};
        if (rec) co_return;
        // The parser leaves the unused space in body.size: a room of 65,536 with 1,536 left over
        // means 64,000 bytes arrived. It can be 0 when only chunk framing was read.
        std::size_t got = room - body.size;
        request.bodySize += got;
        if (request.bodySize > options.maxBody) {
          co_await write_all(stream, kTooLarge);
          co_return;
        }
        if (options.keepBodies) request.body.append(piece.data(), got);
      }
      // False only when answerAfterBody ended the loop early; a request without a body is done as
      // soon as its head is parsed.
      request.complete = parser.is_done();
      FakeReply reply = answer(request);
      bool head = request.method == "HEAD";
      const bool complete = request.complete;
      // Recorded after the handler ran and before the reply goes out. A client holding its reply
      // therefore finds the request in recorded(), while a handler that asks for requests() does
      // not yet count its own. The move empties request, which is why head and complete are taken
      // first.
      monitor.update([&] { recorded.push_back(std::move(request)); });
      bool keepOpen = co_await send_reply(stream, reply, head);
      // The unread rest of a body would be taken for the next request.
      if (!keepOpen || !complete) co_return;
    }
  }
};

FakeHttpServer::FakeHttpServer(FakeHandler handler) : FakeHttpServer(std::move(handler), Options{}) {}

FakeHttpServer::FakeHttpServer(FakeHandler handler, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  if (impl_->options.tls) {
    impl_->loop.tls(impl_->options.identity);
    impl_->caPem = test_ca().cert_pem();
  }
  // Captures a raw pointer because Impl owns the loop: a shared_ptr held by the loop's callback
  // would keep Impl alive through itself.
  impl_->loop.start([impl = impl_.get()](tcp::socket socket) { return impl->serve(std::move(socket)); });
}

// The loop has to stop while Impl still exists, since the running coroutines use its monitor,
// options and streams.
FakeHttpServer::~FakeHttpServer() { impl_->loop.stop(); }

void FakeHttpServer::set_handler(FakeHandler handler) {
  impl_->monitor.update([&] { impl_->handler = std::move(handler); });
}

std::uint16_t FakeHttpServer::port() const { return impl_->loop.port(); }

std::string FakeHttpServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

const std::string& FakeHttpServer::ca_pem() const { return impl_->caPem; }

std::uint64_t FakeHttpServer::connections() const {
  return impl_->monitor.locked([&] { return impl_->connections; });
}

std::uint64_t FakeHttpServer::open_connections() const {
  return impl_->monitor.locked([&] { return impl_->open; });
}

std::uint64_t FakeHttpServer::requests() const {
  return impl_->monitor.locked([&] { return static_cast<std::uint64_t>(impl_->recorded.size()); });
}

std::vector<RecordedRequest> FakeHttpServer::recorded() const {
  return impl_->monitor.locked([&] { return impl_->recorded; });
}

std::optional<RecordedRequest> FakeHttpServer::last_request() const {
  return impl_->monitor.locked([&]() -> std::optional<RecordedRequest> {
    if (impl_->recorded.empty()) return std::nullopt;
    return impl_->recorded.back();
  });
}

::testing::AssertionResult FakeHttpServer::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  // The failure message takes the lock afresh through requests(), so the number it prints may be
  // newer than the one that failed the wait.
  if (impl_->monitor.wait_for(limit, [&] { return impl_->recorded.size() >= n; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "server saw " << requests() << " requests, waited for " << n << " during "
                                       << limit.count() << " ms";
}

::testing::AssertionResult FakeHttpServer::wait_open_connections(std::uint64_t n, std::chrono::milliseconds limit) const {
  // Tests for equality, since open falls as well as rises; a further connection beyond n makes the
  // condition false again.
  if (impl_->monitor.wait_for(limit, [&] { return impl_->open == n; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "server has " << open_connections() << " open connections, waited for " << n
                                       << " during " << limit.count() << " ms";
}

::testing::AssertionResult FakeHttpServer::wait_connection_closed(std::uint64_t number,
                                                                  std::chrono::milliseconds limit) const {
  // Numbers stay in closed for the server's lifetime, so a wait that starts after the connection
  // ended succeeds at once. A number never handed out runs into the limit and is reported as still
  // open.
  if (impl_->monitor.wait_for(limit, [&] { return impl_->closed.contains(number); })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "connection " << number << " is still open after " << limit.count() << " ms";
}

::testing::AssertionResult FakeHttpServer::close_connections(std::chrono::milliseconds limit) {
  Impl* impl = impl_.get();
  // The set may be touched only on the loop thread, hence the post. Closing a stream ends its
  // pending read, after which serve erases it and lowers open, which is what the wait below
  // watches. A client that reconnects meanwhile keeps the count above 0.
  impl->loop.post([impl] {
    for (Stream* s : impl->streams) s->close();
  });
  return wait_open_connections(0, limit);
}

std::uint16_t refused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Binding to port 0 lets the kernel choose, and the choice must be read before close, as a
  // closed acceptor has no local endpoint.
  std::uint16_t port = acceptor.local_endpoint().port();
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return port;
}

}  // namespace harlune::test

namespace harlune::test {

StalledListener::StalledListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname writes it back into
  // addr, which the connects below reuse. On failure port_ stays 0 and stalled_ false, and the
  // destructor still closes the socket.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Connect until an attempt is no longer completed by the kernel on behalf
  // of the listener: from then on its queue is full and SYNs are dropped.
  for (int i = 0; i < 64 && !stalled_; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
      // Completed connections stay open because each one occupies a place in the accept queue;
      // closing them is left to the destructor.
      fillers_.push_back(fd);
      continue;
    }
    // Any other error says nothing about a full queue, so the attempt ends with stalled() false.
    if (errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    pollfd p{fd, POLLOUT, 0};
    // A loopback handshake completes almost at once while the queue has room, so 300 ms without an
    // event is taken as a full queue. Only an attempt that ended within that time is kept as a
    // filler.
    if (::poll(&p, 1, 300) == 1) {
      fillers_.push_back(fd);
      continue;
    }
    ::close(fd);
    stalled_ = true;
  }
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace harlune::test
