#include "tunnel/session.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "base/event.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "protocol/frame.hpp"
#include "ui/ui.hpp"

namespace harlune::tunnel {

namespace {

// What a bye from the server ends the session with: the connection simply
// ended, and the client reconnects.
const Error& errEOF() {
  static const Error e = Error::make("EOF");
  return e;
}

}  // namespace

net::WebSocketOptions sessionSocketOptions(const Client& c) {
  net::WebSocketOptions options;
  options.handshakeTimeout = c.timing.handshake;
  options.writeTimeout = net::Millis(0);  // session::write keeps the limit
  options.maxMessageSize = protocol::kMaxMessageBytes;
  options.closeTimeout = c.timing.closeLimit;
  if (c.HTTPClient) options.extraCaPem = c.HTTPClient->options().extraCaPem;
  // A server that does not know the header ignores it, and the connection
  // then runs without flow control.
  options.headers.emplace_back(std::string(protocol::kFlowControlHeader), std::string(protocol::kFlowControlOffer));
  return options;
}

std::optional<std::uint64_t> grantedFlowWindow(const net::WebSocket& connection) {
  for (const auto& [name, value] : connection.handshake_headers()) {
    if (text::equal_fold(name, protocol::kFlowControlHeader)) return protocol::ParseFlowControlAnswer(value);
  }
  return std::nullopt;
}

std::shared_ptr<session> newSession(Client& client, std::unique_ptr<net::WebSocket> connection,
                                    asio::any_io_executor executor) {
  return std::make_shared<session>(client, std::move(connection), std::move(executor));
}

session::session(Client& client, std::unique_ptr<net::WebSocket> connection, asio::any_io_executor ex)
    : c(client),
      conn(std::move(connection)),
      executor(std::move(ex)),
      ctx(Context::root(executor)),
      wg(executor),
      loops(executor),
      ackTimeout(client.timing.ackTimeout),
      hbInterval(client.timing.heartbeat.count()),
      metricsInterval(client.timing.metrics.count()),
      maxStreams(client.MaxStreams),
      writeWatch(executor) {}

session::~session() = default;

asio::awaitable<Error> session::run(Context parent) {
  auto self = shared_from_this();
  // The session context is a root of its own: the user's stop reaches the
  // session through watchParent, which says goodbye before anything ends.
  if (deadline) {
    // A cut-off already passed (one held at the clock's minimum included)
    // leaves nothing: the difference would overflow.
    auto now = c.wallNow();
    auto left = *deadline > now ? *deadline - now : std::chrono::system_clock::duration::zero();
    ctx = ctx.with_deadline(Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(left),
                            errSessionExpired());
  }
  struct Ending {
    session& s;
    ~Ending() {
      s.conn->close_now();
      s.ctx.cancel();  // a plain cancel: an earlier cause stays
      s.writeWatch.cancel();
    }
  } ending{*this};

  auto finish = [this](Error e) {
    if (ctx.cause().is(errSessionExpired())) {
      c.expireAnon();
      return errSessionExpired();
    }
    return e;
  };

  protocol::Hello hello = co_await c.hello(ctx);
  if (Error err = co_await sendJSON(ctx, hello)) co_return finish(err);

  spawn(loops, heartbeatLoop());
  spawn(loops, watchdog());
  spawn(loops, watchParent(parent));

  Error e = co_await readLoop();

  ctx.cancel(e);
  cancelAllStreams();
  conn->close_now();
  co_await loops.wait(Context::root(executor));
  co_await wg.wait(Context::root(executor));
  co_return finish(e);
}

asio::awaitable<Error> session::readLoop() {
  for (;;) {
    auto message = co_await conn->read(ctx);
    if (!message) {
      const Error& err = message.error();
      // The server's close frame (or the connection breaking under it)
      // says most about why the session ended.
      if (err.as<net::CloseKind>()) co_return err;
      if (ctx.done() && !is_canceled(ctx.cause())) co_return ctx.cause();
      co_return err;
    }
    if (message->binary) {
      co_await onBinary(std::move(message->data));
      continue;
    }
    auto type = protocol::PeekType(message->data);
    if (!type) {
      c.UI->Warn("ignoring malformed message from server");
      continue;
    }
    if (Error err = co_await onControl(*type, message->data)) co_return err;
  }
}

asio::awaitable<Error> session::onControl(std::string_view type, std::string_view message) {
  namespace p = protocol;
  if (type == p::kTypeBye) co_return errEOF();
  if (type == p::kTypeExpire) co_return errSessionExpired();
  if (type == p::kTypePing) {
    p::Pong pong;
    if (auto ping = p::Decode<p::Ping>(message)) pong.TS = ping->TS;
    // The server's heartbeat: its answer must not wait behind response data.
    co_return co_await sendJSON(ctx, pong, net::Priority::Urgent);
  }
  if (type == p::kTypePong) co_return Error{};
  if (type == p::kTypeDrain) {
    beginDrain();
    co_return Error{};
  }
  if (type == p::kTypeError) {
    auto msg = p::Decode<p::ErrorMsg>(message);
    if (!msg) co_return Error{};
    if (msg->StreamID != 0) {
      if (auto st = getStream(msg->StreamID)) st->cancel();
    }
    c.UI->Warn("server: " + msg->Message);
    co_return Error{};
  }
  if (type == p::kTypeCancel || type == p::kTypeReqEnd) {
    auto ref = p::Decode<p::StreamRef>(message);
    if (!ref) co_return Error{};
    if (auto st = getStream(ref->StreamID)) {
      if (type == p::kTypeCancel) {
        st->cancel();
      } else {
        st->closeBody();
      }
    }
    co_return Error{};
  }
  if (type == p::kTypeHelloAck) {
    if (auto ack = p::Decode<p::HelloAck>(message)) co_await onAck(*ack);
    co_return Error{};
  }
  if (type == p::kTypeCredit && flowWindow) {
    auto credit = p::Decode<p::Credit>(message);
    if (!credit || credit->StreamID == 0 || credit->Bytes == 0) {
      c.UI->Warn("ignoring a malformed credit message" + (credit ? std::string() : ": " + credit.error().message()));
      co_return Error{};
    }
    // Credit for a stream that ended (or never was) is simply late.
    if (auto st = getStream(credit->StreamID); st && st->credit && !st->ctx.done()) {
      st->credit->window.Grant(credit->Bytes);
      st->credit->changed.notify();
    }
    co_return Error{};
  }
  if (type == p::kTypeReqStart) {
    auto request = p::Decode<p::ReqStart>(message);
    if (!request) {
      c.UI->Warn("bad req_start: " + request.error().message());
      co_return Error{};
    }
    co_await startStream(std::move(*request));
    co_return Error{};
  }
  if (c.Cfg.Verbose) c.UI->Info("ignoring unknown message type " + std::string(type));
  co_return Error{};
}

void session::spawn(WaitGroup& group, asio::awaitable<void> task) {
  group.add();
  asio::co_spawn(executor, std::move(task), [&group, self = shared_from_this()](std::exception_ptr e) {
    group.done();
    if (e) std::rethrow_exception(e);
  });
}

void session::fail(Error err) {
  ctx.cancel(std::move(err));
  conn->close_now();
}

// One write from its call until it returns, linked into the session's list
// in call order; it lives in the writing coroutine's frame.
struct session::pendingWrite {
  explicit pendingWrite(session& owner)
      : s(owner), started(Context::Clock::now()), prev(owner.newestWrite) {
    (prev ? prev->next : s.oldestWrite) = this;
    s.newestWrite = this;
    s.watchWrites();
  }
  ~pendingWrite() {
    (prev ? prev->next : s.oldestWrite) = next;
    (next ? next->prev : s.newestWrite) = prev;
  }
  pendingWrite(const pendingWrite&) = delete;
  pendingWrite& operator=(const pendingWrite&) = delete;

  session& s;
  Context::Clock::time_point started;
  pendingWrite* prev;
  pendingWrite* next = nullptr;
};

// Arms the timer for the oldest write's limit unless it is armed already.
// When it fires it ends the session if that write is still in progress,
// and otherwise re-arms for the write that is oldest now, which started
// later: so it fires at most once per limit while writes keep going, and
// never late.
void session::watchWrites() {
  if (writeWatchArmed || !oldestWrite || ctx.done()) return;
  writeWatchArmed = true;
  writeWatch.expires_at(oldestWrite->started + c.timing.writeLimit);
  writeWatch.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->writeWatchArmed = false;
    if (ec || !self->oldestWrite) return;
    if (Context::Clock::now() - self->oldestWrite->started >= self->c.timing.writeLimit) {
      self->writeTimedOut = timeout_error("websocket write timed out");
      self->fail(self->writeTimedOut);
      return;
    }
    self->watchWrites();
  });
}

asio::awaitable<Error> session::write(Context opCtx, bool binary, std::string bytes, net::Priority priority) {
  // The limit counts from the call, time in the queue included. It is kept
  // here rather than in the connection so that the session records the
  // time-out as its cause before anything sees the connection close.
  pendingWrite pending(*this);
  // Two statements, not one conditional expression: g++ 12 mishandles the
  // temporaries of a co_await inside ?:.
  Error err;
  if (binary) {
    err = co_await conn->write_binary(opCtx, std::move(bytes), priority);
  } else {
    err = co_await conn->write_text(opCtx, std::move(bytes), priority);
  }
  co_return afterWrite(opCtx, std::move(err));
}

asio::awaitable<Error> session::writeFrame(Context opCtx, std::string_view header, std::string_view payload) {
  pendingWrite pending(*this);
  Error err = co_await conn->write_binary_parts(opCtx, header, payload);
  co_return afterWrite(opCtx, std::move(err));
}

Error session::afterWrite(const Context& opCtx, Error err) {
  if (!err) return err;
  if (writeTimedOut) return writeTimedOut;
  // A stream that was cancelled gives up its queued frames; the connection
  // and the other streams carry on.
  if (opCtx.done() && !ctx.done()) return err;
  fail(err);
  return err;
}

asio::awaitable<Error> session::sendError(Context opCtx, std::uint32_t id, std::string_view code, std::string message) {
  protocol::ErrorMsg msg;
  msg.StreamID = id;
  msg.Code = std::string(code);
  msg.Message = std::move(message);
  co_return co_await sendJSON(std::move(opCtx), msg);
}

asio::awaitable<void> session::watchParent(Context parent) {
  Event parentEnded(executor);
  auto sub = parent.on_done([&parentEnded] { parentEnded.set(); });
  if (co_await parentEnded.wait(ctx) && !ctx.done()) co_await shutdown();
}

asio::awaitable<void> session::shutdown() {
  c.UI->State("offline", "shutting down");
  // Both limits are fresh: the session context may end any moment now, and
  // the goodbye should still go out, ahead of the frames of the streams
  // that are about to be cancelled.
  protocol::Bye bye;
  bye.Reason = std::string(protocol::kByeShutdown);
  Context byeCtx = Context::root(executor).with_timeout(c.timing.closeLimit);
  co_await conn->write_text(byeCtx, protocol::Encode(bye), net::Priority::Urgent);
  // The close handshake; when the server does not answer within the limit,
  // ending closeCtx drops the connection.
  Context closeCtx = Context::root(executor).with_timeout(c.timing.closeLimit);
  co_await conn->close(closeCtx, net::kCloseNormal, "bye");
  ctx.cancel();
}

}  // namespace harlune::tunnel
