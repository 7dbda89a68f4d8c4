#include "net/websocket.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "base/event.hpp"
#include "base/text.hpp"
#include "net/io_error.hpp"
#include "net/request_writer.hpp"
#include "net/stream.hpp"
#include "net/url_target.hpp"
#include "net/websocket_upgrade.hpp"

namespace harlune::net {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

namespace {

// Client frames are masked through a buffer of this size, and a frame larger
// than it goes out in several write system calls. The tunnel's largest
// frame (64 KiB of payload behind its own header and the WebSocket header)
// fits whole, so it costs one system call.
constexpr std::size_t kWriteBuffer = 128 * 1024;

// Handshake headers the upgrade itself owns; a caller's copy is dropped.
bool handshakeOwned(std::string_view name) {
  for (std::string_view owned : {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                                 "sec-websocket-extensions", "sec-websocket-protocol", "sec-websocket-accept"}) {
    if (text::equal_fold(name, owned)) return true;
  }
  return false;
}

Error closedError() {
  static const Error err = Error::make("websocket: use of closed connection");
  return err;
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  // The headers of the server's 101 answer (client side only).
  HeaderList handshakeHeaders;
  using Clock = std::chrono::steady_clock;

  // One queued message or control frame. Its storage moves in with it and
  // stays here until written, also when the caller stopped waiting.
  struct Job {
    enum class Kind { Text, Binary, Ping, Close };
    Job(asio::any_io_executor ex, Kind k)
        : kind(k), urgent(k == Kind::Ping || k == Kind::Close), finished(std::move(ex)) {}
    Kind kind;
    bool urgent;  // goes ahead of the ordinary jobs waiting
    std::string text;
    std::vector<std::uint8_t> bytes;
    asio::const_buffer payload;
    // A message the caller lends (head and body, in its own memory): it
    // must not be touched once its caller has returned.
    bool borrowed = false;
    std::array<asio::const_buffer, 2> parts;
    websocket::ping_data pingData;
    websocket::close_reason closeReason;
    Clock::time_point deadline = Clock::time_point::max();
    bool started = false;
    Error result;
    Event finished;
  };

  Impl(Stream stream, WebSocketOptions opts, asio::any_io_executor ex)
      : ws(std::move(stream)),
        options(std::move(opts)),
        executor(std::move(ex)),
        writeTimer(executor),
        teardownTimer(executor) {}

  websocket::stream<Stream, false> ws;
  WebSocketOptions options;
  asio::any_io_executor executor;
  bool open = true;
  Error ended;  // why the connection ended; the first reason stays
  bool closeQueued = false;
  bool closeReceived = false;  // the peer's close frame was read

  std::deque<std::shared_ptr<Job>> queue;
  bool writing = false;
  asio::steady_timer writeTimer;
  std::uint64_t writeRound = 0;

  // The stream parks an operation that waits for the other direction (a read
  // that must answer a close waits for the writer, the close handshake waits
  // for the reader). When a peer's close frame crosses our own close, each
  // can end up waiting for the other; closing the socket does not wake a
  // parked operation, but these signals do. drop() emits both.
  asio::cancellation_signal readCancel;
  asio::cancellation_signal writeCancel;
  // Bounds the wait for the peer to end the TCP connection after its close
  // frame.
  asio::steady_timer teardownTimer;

  std::uint64_t pings = 0;
  std::map<std::string, std::shared_ptr<Event>, std::less<>> pongWaiters;

  // Closed from this side: operations still pending then fail as "use of
  // closed connection", not as a connection the peer broke.
  void closeNow() { drop(closedError()); }

  // Ends the connection at once because of `why`: the socket closes, the
  // wait for the peer's TCP close stops, and the operations the stream
  // parked wake up, so every pending read, write and ping ends now.
  void drop(const Error& why) {
    markDead(why);
    ws.next_layer().close();
    teardownTimer.cancel();
    readCancel.emit(asio::cancellation_type::terminal);
    writeCancel.emit(asio::cancellation_type::terminal);
  }

  // The connection is gone because of `why` (unless it already was): waiters
  // on pongs wake up and find it closed.
  void markDead(const Error& why) {
    if (!ended) ended = why;
    open = false;
    for (auto& [payload, ev] : pongWaiters) ev->set();
  }

  bool closedLocally() const { return ended.is(closedError()); }

  // The peer's close frame as an error of kind CloseKind.
  Error peerClose() const {
    const auto& reason = ws.reason();
    // RFC 6455 7.1.5: a close frame without a status code is "1005".
    int code = reason.code == websocket::close_code::none ? kCloseNoStatus : reason.code;
    std::string words(reason.reason.data(), reason.reason.size());
    std::string message = "websocket: close " + std::to_string(code);
    if (!words.empty()) message += ": " + words;
    return Error::with(CloseKind{code, std::move(words)}, std::move(message));
  }

  // Why nothing more can be written: the peer's close frame when the peer
  // started the close, otherwise whatever ended the connection first.
  Error endError() const {
    if (closeReceived && !closeQueued) return peerClose();
    return ended ? ended : closedError();
  }

  void onControl(websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) {
      onPeerClose();
      return;
    }
    if (kind != websocket::frame_type::pong) return;
    auto found = pongWaiters.find(std::string_view(payload.data(), payload.size()));
    if (found != pongWaiters.end()) found->second->set();
  }

  // The stream answers the peer's close frame and then waits for the peer to
  // end the TCP connection, which a peer that is stuck or gone never does.
  void onPeerClose() {
    closeReceived = true;
    if (options.closeTimeout.count() <= 0) return;
    teardownTimer.expires_after(options.closeTimeout);
    std::weak_ptr<Impl> weak = weak_from_this();
    teardownTimer.async_wait([weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!ec && self) self->closeNow();
    });
  }

  // A write that failed after the connection had ended (its socket closed
  // under it, or the stream aborted it) failed because of that end.
  Error writeError(const boost::system::error_code& ec) const {
    if (!open || (closeReceived && !closeQueued)) return endError();
    return io_error("websocket write", ec);
  }

  Error readError(const boost::system::error_code& ec) {
    // Once the peer's close frame was read, its code and reason say why the
    // connection ended, also when the teardown after it failed or timed out.
    if (ec == websocket::error::closed || closeReceived) return peerClose();
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return Error::with(CloseKind{kCloseTooBig, ""}, "websocket: read limit exceeded");
    }
    if (closedLocally()) return closedError();
    return Error::with(CloseKind{kCloseAbnormal, ""}, "websocket: connection lost: " + io_text(ec));
  }

  // Arms the write deadline of the job going out now. Passing it closes the
  // connection: a half-written frame cannot be taken back.
  void armDeadline(const std::shared_ptr<Job>& job, bool& expired) {
    std::uint64_t round = ++writeRound;
    if (job->deadline == Clock::time_point::max()) return;
    writeTimer.expires_at(job->deadline);
    std::weak_ptr<Impl> weak = weak_from_this();
    writeTimer.async_wait([weak, round, &expired](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->writeRound != round) return;
      expired = true;
      self->closeNow();
    });
  }

  auto writeToken() { return asio::bind_cancellation_slot(writeCancel.slot(), asio::as_tuple(asio::use_awaitable)); }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    while (!queue.empty()) {
      auto job = std::move(queue.front());
      queue.pop_front();
      if (!open) {
        job->result = endError();
      } else {
        job->started = true;
        // The limit runs from here: time spent waiting behind other
        // messages is the sender's to bound, through its context.
        if (options.writeTimeout.count() > 0) job->deadline = Clock::now() + options.writeTimeout;
        bool expired = false;
        armDeadline(job, expired);
        boost::system::error_code ec;
        switch (job->kind) {
          case Job::Kind::Text:
          case Job::Kind::Binary: {
            ws.text(job->kind == Job::Kind::Text);
            if (job->borrowed) {
              auto [wec, n] = co_await ws.async_write(job->parts, writeToken());
              ec = wec;
            } else {
              auto [wec, n] = co_await ws.async_write(job->payload, writeToken());
              ec = wec;
            }
            break;
          }
          case Job::Kind::Ping: {
            auto [pec] = co_await ws.async_ping(job->pingData, writeToken());
            ec = pec;
            break;
          }
          case Job::Kind::Close: {
            auto [cec] = co_await ws.async_close(job->closeReason, writeToken());
            ec = cec;
            // The handshake is over either way: nothing more goes out.
            closeNow();
            break;
          }
        }
        ++writeRound;
        writeTimer.cancel();
        if (expired) {
          job->result = timeout_error("websocket write timed out");
        } else if (ec && !(job->kind == Job::Kind::Close && ec == websocket::error::closed)) {
          job->result = writeError(ec);
          if (job->kind != Job::Kind::Close) markDead(job->result);
        }
      }
      job->finished.set();
    }
    writing = false;
  }

  // Queues `job` and waits for it under `ctx`. An urgent job goes behind the
  // urgent ones already waiting and ahead of the rest: a ping must not wait
  // for megabytes of answers to go out first, or its pong comes too late.
  asio::awaitable<Error> submit(Context ctx, std::shared_ptr<Job> job) {
    if (ctx.done()) co_return ctx.cause();
    if (closeQueued) co_return closedError();
    if (!open) co_return endError();
    if (job->kind == Job::Kind::Close) closeQueued = true;
    if (job->urgent) {
      queue.insert(std::find_if(queue.begin(), queue.end(), [](const auto& queued) { return !queued->urgent; }), job);
    } else {
      queue.push_back(job);
    }
    if (!writing) {
      writing = true;
      asio::co_spawn(executor, writer(), asio::detached);
    }
    bool finished = co_await job->finished.wait(ctx);
    Error result = finished ? job->result : ctx.cause();
    if (!finished && !job->started) std::erase(queue, job);
    // A lent message on the wire is still read from the caller's memory.
    if (!finished && job->started && job->borrowed) co_await job->finished.wait(Context::root(executor));
    co_return result;
  }

  asio::awaitable<Error> sendMessage(Context ctx, Job::Kind kind, std::string text, std::vector<std::uint8_t> bytes,
                                     Priority priority) {
    auto job = std::make_shared<Job>(executor, kind);
    job->urgent = priority == Priority::Urgent;
    job->text = std::move(text);
    job->bytes = std::move(bytes);
    job->payload = job->text.empty() ? asio::buffer(job->bytes) : asio::buffer(job->text);
    co_return co_await submit(std::move(ctx), std::move(job));
  }

  asio::awaitable<Error> sendParts(Context ctx, std::string_view head, std::string_view payload, Priority priority) {
    auto job = std::make_shared<Job>(executor, Job::Kind::Binary);
    job->urgent = priority == Priority::Urgent;
    job->borrowed = true;
    job->parts = {asio::buffer(head), asio::buffer(payload)};
    co_return co_await submit(std::move(ctx), std::move(job));
  }

  asio::awaitable<Result<WsMessage>> read(Context ctx) {
    auto self = shared_from_this();
    if (ctx.done()) co_return fail(ctx.cause());
    if (!open) co_return fail(endError());
    auto abort = ctx.on_done([this] { closeNow(); });
    WsMessage message;
    auto buffer = asio::dynamic_buffer(message.data);
    auto [ec, n] = co_await ws.async_read(
        buffer, asio::bind_cancellation_slot(readCancel.slot(), asio::as_tuple(asio::use_awaitable)));
    // The peer's close frame says why the connection ended, also when what
    // ended it then was something else: this context (a heartbeat that ran
    // out), a write that failed on the dying socket, close_now().
    if (ctx.done() && !(ec && closeReceived)) co_return fail(ctx.cause());
    if (ec) {
      Error err = readError(ec);
      drop(err);
      co_return fail(err);
    }
    message.binary = ws.got_binary();
    co_return message;
  }

  asio::awaitable<Error> ping(Context ctx, Millis limit) {
    auto self = shared_from_this();
    Context pctx = limit.count() > 0
                       ? ctx.with_timeout(limit, timeout_error("websocket: no pong within " + std::to_string(limit.count()) + "ms"))
                       : ctx;
    std::string payload = std::to_string(++pings);
    auto pong = std::make_shared<Event>(executor);
    pongWaiters[payload] = pong;
    auto job = std::make_shared<Job>(executor, Job::Kind::Ping);
    job->pingData = websocket::ping_data(payload.c_str());
    Error err = co_await submit(pctx, job);
    if (!err) {
      bool answered = co_await pong->wait(pctx);
      if (!answered) err = pctx.cause();
    }
    if (!err && !open) err = endError();
    pongWaiters.erase(payload);
    co_return err;
  }

  asio::awaitable<Error> close(Context ctx, int code, std::string reason) {
    auto self = shared_from_this();
    auto job = std::make_shared<Job>(executor, Job::Kind::Close);
    job->closeReason.code = static_cast<std::uint16_t>(code);
    // A close frame holds at most 123 bytes of reason.
    std::string_view words(reason);
    job->closeReason.reason.assign(words.data(), std::min(words.size(), job->closeReason.reason.max_size()));
    // Ending the context gives up on the handshake and drops the connection.
    auto abort = ctx.on_done([this] { closeNow(); });
    Error err = co_await submit(ctx, job);
    closeNow();
    co_return err;
  }
};

namespace {

// A client end on `stream`, set up for the handshake.
std::shared_ptr<WebSocket::Impl> clientImpl(Stream stream, const WebSocketOptions& options,
                                            asio::any_io_executor executor) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream), options, std::move(executor));
  auto& ws = impl->ws;
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBuffer);
  ws.read_message_max(options.maxMessageSize);
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) {
      if (!handshakeOwned(name)) req.insert(name, value);
    }
  }));
  WebSocket::Impl* raw = impl.get();
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) { raw->onControl(kind, payload); });
  return impl;
}

// A server end on `stream`, set up to accept an upgrade.
std::shared_ptr<WebSocket::Impl> serverImpl(Stream stream, const WebSocketOptions& options,
                                            asio::any_io_executor executor) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream), options, std::move(executor));
  auto& ws = impl->ws;
  ws.auto_fragment(false);
  ws.read_message_max(options.maxMessageSize);
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::response_type& res) {
    for (const auto& [name, value] : headers) {
      if (!handshakeOwned(name) && is_http_token(name) && is_header_value(value)) res.set(name, value);
    }
  }));
  WebSocket::Impl* raw = impl.get();
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) { raw->onControl(kind, payload); });
  return impl;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(Context ctx, std::string url) {
  return connect(std::move(ctx), std::move(url), WebSocketOptions());
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(Context ctx, std::string url,
                                                                       WebSocketOptions options) {
  auto target = parse_target(url, true);
  if (!target) co_return fail(target.error());
  for (const auto& [name, value] : options.headers) {
    if (!is_http_token(name)) co_return fail(Error::make("invalid header field name " + text::quote(name)));
    if (!is_header_value(value)) co_return fail(Error::make("invalid header field value for " + text::quote(name)));
  }
  std::shared_ptr<ssl::context> tls;
  if (target->tls) {
    auto made = tls_client_context(options.extraCaPem);
    if (!made) co_return fail(made.error());
    tls = *made;
  }
  if (ctx.done()) co_return fail(ctx.cause());

  // One limit for everything up to the upgrade: TCP, TLS and the HTTP exchange.
  Context hctx = options.handshakeTimeout.count() > 0
                     ? ctx.with_timeout(options.handshakeTimeout, timeout_error("websocket: handshake timed out"))
                     : ctx;
  auto stream = co_await open_stream(hctx, *target, tls, Millis(0));
  if (!stream) co_return fail(stream.error());

  auto impl = clientImpl(std::move(*stream), options, ctx.executor());
  auto& ws = impl->ws;
  Impl* raw = impl.get();

  auto abort = hctx.on_done([raw] { raw->ws.next_layer().close(); });
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, target->hostHeader, target->target,
                                          asio::as_tuple(asio::use_awaitable));
  abort.reset();
  if (hctx.done()) co_return fail(hctx.cause());
  if (ec == websocket::error::upgrade_declined) {
    HandshakeStatusKind kind{static_cast<int>(response.result_int()), {}, std::move(response.body())};
    for (const auto& field : response) kind.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::string message = "websocket: bad handshake (HTTP " + std::to_string(kind.status);
    auto reason = response.reason();
    if (!reason.empty()) message += " " + std::string(reason);
    message += ")";
    impl->closeNow();
    co_return fail(Error::with(std::move(kind), std::move(message)));
  }
  if (ec) {
    impl->closeNow();
    co_return fail(io_error("websocket handshake", ec));
  }
  for (const auto& field : response) {
    impl->handshakeHeaders.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::accept(Context ctx, std::unique_ptr<Upgrade> upgrade,
                                                                      WebSocketOptions options) {
  if (ctx.done()) co_return fail(ctx.cause());
  auto impl = serverImpl(std::move(upgrade->stream), options, ctx.executor());
  auto& ws = impl->ws;
  Impl* raw = impl.get();

  Context hctx = options.handshakeTimeout.count() > 0
                     ? ctx.with_timeout(options.handshakeTimeout, timeout_error("websocket: handshake timed out"))
                     : ctx;
  auto abort = hctx.on_done([raw] { raw->ws.next_layer().close(); });
  auto [ec] = co_await ws.async_accept(upgrade->request, asio::as_tuple(asio::use_awaitable));
  abort.reset();
  if (hctx.done()) {
    impl->closeNow();
    co_return fail(hctx.cause());
  }
  if (ec) {
    impl->closeNow();
    co_return fail(io_error("websocket accept", ec));
  }
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<Result<WebSocket::Pair>> WebSocket::pair(Context ctx, WebSocketOptions client,
                                                         WebSocketOptions server) {
  if (ctx.done()) co_return fail(ctx.cause());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    co_return fail(Error::make(std::string("socketpair: ") + std::strerror(errno)));
  }
  auto ex = ctx.executor();
  // The ends are stream sockets: the TCP socket type reads and writes them
  // with the same calls.
  std::shared_ptr<Impl> ends[2];
  for (int i = 0; i < 2; ++i) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fds[i], ec);
    if (ec) {
      ::close(fds[i]);
      if (i == 1) ends[0]->closeNow();
      co_return fail(io_error("socketpair", ec));
    }
    Stream stream(std::move(socket));
    ends[i] = i == 0 ? clientImpl(std::move(stream), client, ex) : serverImpl(std::move(stream), server, ex);
  }

  // Both handshakes at once: each waits for the other's bytes.
  struct Accepting {
    explicit Accepting(asio::any_io_executor executor) : done(std::move(executor)) {}
    Event done;
    boost::system::error_code ec;
  };
  auto accepted = std::make_shared<Accepting>(ex);
  asio::co_spawn(
      ex,
      [end = ends[1], accepted]() -> asio::awaitable<void> {
        auto [ec] = co_await end->ws.async_accept(asio::as_tuple(asio::use_awaitable));
        accepted->ec = ec;
        accepted->done.set();
      },
      asio::detached);
  Impl* a = ends[0].get();
  Impl* b = ends[1].get();
  auto abort = ctx.on_done([a, b] {
    a->closeNow();
    b->closeNow();
  });
  auto [ec] = co_await ends[0]->ws.async_handshake("localhost", "/", asio::as_tuple(asio::use_awaitable));
  if (ec) b->closeNow();
  co_await accepted->done.wait(Context::root(ex));
  abort.reset();
  if (ctx.done() || ec || accepted->ec) {
    a->closeNow();
    b->closeNow();
    if (ctx.done()) co_return fail(ctx.cause());
    co_return fail(io_error("websocket handshake", ec ? ec : accepted->ec));
  }
  Pair out;
  out.client = std::unique_ptr<WebSocket>(new WebSocket(std::move(ends[0])));
  out.server = std::unique_ptr<WebSocket>(new WebSocket(std::move(ends[1])));
  co_return out;
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_) impl_->closeNow();
}

asio::awaitable<Result<WsMessage>> WebSocket::read(Context ctx) { return impl_->read(std::move(ctx)); }

const HeaderList& WebSocket::handshake_headers() const { return impl_->handshakeHeaders; }

asio::awaitable<Error> WebSocket::write_text(Context ctx, std::string data, Priority priority) {
  return impl_->sendMessage(std::move(ctx), Impl::Job::Kind::Text, std::move(data), {}, priority);
}

asio::awaitable<Error> WebSocket::write_binary(Context ctx, std::string data, Priority priority) {
  return impl_->sendMessage(std::move(ctx), Impl::Job::Kind::Binary, std::move(data), {}, priority);
}

asio::awaitable<Error> WebSocket::write_binary(Context ctx, std::vector<std::uint8_t> data, Priority priority) {
  return impl_->sendMessage(std::move(ctx), Impl::Job::Kind::Binary, {}, std::move(data), priority);
}

asio::awaitable<Error> WebSocket::write_binary_parts(Context ctx, std::string_view head, std::string_view payload,
                                                     Priority priority) {
  return impl_->sendParts(std::move(ctx), head, payload, priority);
}

asio::awaitable<Error> WebSocket::ping(Context ctx, Millis limit) { return impl_->ping(std::move(ctx), limit); }

asio::awaitable<Error> WebSocket::close(Context ctx, int code, std::string reason) {
  return impl_->close(std::move(ctx), code, std::move(reason));
}

void WebSocket::close_now() { impl_->closeNow(); }

bool WebSocket::is_open() const { return impl_->open && impl_->ws.is_open(); }

void WebSocket::set_max_message_size(std::uint64_t bytes) {
  impl_->ws.read_message_max(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX)));
}

}  // namespace harlune::net
