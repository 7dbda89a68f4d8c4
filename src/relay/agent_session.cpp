#include "relay/agent_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/wait_group.hpp"
#include "net/websocket.hpp"
#include "protocol/frame.hpp"
#include "protocol/tunnel_server.hpp"
#include "relay/console.hpp"
#include "relay/log_text.hpp"

namespace harlune::relay {

namespace ts = protocol::tunnel_server;

namespace {

// An agent that sends nothing for this many heartbeat intervals (our pings
// included, which it answers) is taken as gone.
constexpr int kSilentIntervals = 3;
// After "expire", how long the agent has to close before the relay does.
constexpr std::chrono::seconds kExpireGrace{2};
// How long a close handshake the relay starts may take.
constexpr std::chrono::seconds kCloseWait{2};

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

AgentSession::AgentSession(asio::any_io_executor executor, std::unique_ptr<net::WebSocket> ws, AgentInfo info,
                           SessionSettings settings, RoutingTable& table, Console& console, ReadyFn ready)
    : ws_(std::move(ws)),
      info_(std::move(info)),
      settings_(std::move(settings)),
      table_(table),
      console_(console),
      readyFn_(std::move(ready)),
      ctx_(Context::root(std::move(executor))) {
  if (!settings_.Now) settings_.Now = [] { return std::chrono::system_clock::now(); };
}

asio::awaitable<Error> AgentSession::send(Context ctx, std::string text, bool binary) {
  Context queued = ctx.with_timeout(settings_.QueueWait,
                                    Error::with(QueueWaitKind{}, "the machine's connection is too busy to take the request"));
  // Plain if/else: g++ 12 miscompiles a conditional expression with a
  // co_await in each arm.
  Error err;
  if (binary) {
    err = co_await ws_->write_binary(queued, std::move(text));
  } else {
    err = co_await ws_->write_text(queued, std::move(text));
  }
  // A message that could not be written leaves the connection unusable;
  // one whose sender stopped waiting, or that waited too long for its
  // turn, does not.
  if (err && !queued.done() && !ctx_.done()) ws_->close_now();
  co_return err;
}

asio::awaitable<Error> AgentSession::write(Context ctx, std::string text, net::Priority priority) {
  Error err = co_await ws_->write_text(ctx, std::move(text), priority);
  if (err && !ctx.done() && !ctx_.done()) ws_->close_now();
  co_return err;
}

asio::awaitable<void> AgentSession::closeWith(int code, std::string reason) {
  if (closeCode_ == 0) closeCode_ = code;
  Context limit = Context::root(ctx_.executor()).with_timeout(kCloseWait);
  co_await ws_->close(limit, code, std::move(reason));
}

void AgentSession::post(std::string text, net::Priority priority) {
  if (ended_) return;
  asio::co_spawn(ctx_.executor(),
                 [self = shared_from_this(), text = std::move(text), priority]() mutable -> asio::awaitable<void> {
                   co_await self->write(self->ctx_, std::move(text), priority);
                 },
                 asio::detached);
}

asio::awaitable<Error> AgentSession::awaitHello(Context ctx) {
  Context hctx = ctx.with_timeout(settings_.HelloTimeout, timeout_error("no hello from the agent"));
  auto first = co_await ws_->read(hctx);
  if (!first) co_return hctx.done() && !ctx.done() ? hctx.cause() : first.error();
  lastHeard_ = std::chrono::steady_clock::now();
  auto type = protocol::PeekType(first->data);
  if (first->binary || !type || *type != protocol::kTypeHello) {
    co_await closeWith(ts::kCloseProtocolError, "expected hello");
    co_return Error::make("the agent did not start with hello");
  }
  auto hello = protocol::Decode<protocol::Hello>(first->data);
  if (!hello) {
    co_await closeWith(ts::kCloseProtocolError, "unreadable hello");
    co_return wrap(hello.error(), "bad hello");
  }
  if (hello->ProtocolVersion != protocol::kProtocolVersion) {
    std::string why = "unsupported protocol version " + std::to_string(hello->ProtocolVersion);
    co_await closeWith(ts::kCloseProtocolError, why);
    co_return Error::make(why);
  }
  if (!hello->MachineName.empty()) info_.MachineName = AgentText(hello->MachineName);

  // Admission and the entry in the routing table happen together, so that
  // two connections finishing their hellos at the same moment cannot both
  // pass a limit: with no wait in between on a relay alone, in one atomic
  // step in a fleet's store. Requests routed here from now on queue behind
  // the ack.
  auto admitting = readyFn_(ctx, *this);
  Error refused = co_await std::move(admitting);
  if (refused) {
    // Built before the co_await: g++ 12 mishandles conditional expressions
    // with temporaries inside one.
    const auto* close = refused.as<net::CloseKind>();
    int code = close ? close->code : ts::kCloseProtocolError;
    std::string reason = close ? close->reason : refused.message();
    co_await closeWith(code, std::move(reason));
    co_return refused;
  }
  ready_ = true;

  protocol::HelloAck ack;
  ack.PublicURL = info_.PublicURL;
  if (info_.ExpiresAt) ack.ExpiresAt.At = *info_.ExpiresAt;
  ack.HeartbeatIntervalMs = settings_.Heartbeat.count();
  ack.MetricsIntervalMs = settings_.MetricsInterval.count();
  ack.MaxStreams = settings_.MaxStreams;
  ack.MaxBodyBytes = settings_.MaxBodyBytes;
  co_return co_await write(ctx, protocol::Encode(ack));
}

asio::awaitable<void> AgentSession::Run(Context parent) {
  auto self = shared_from_this();
  ctx_ = parent.child();
  auto started = std::chrono::steady_clock::now();
  lastHeard_ = started;
  WaitGroup loops(ctx_.executor());

  if (Error err = co_await awaitHello(ctx_)) {
    ended_ = true;
    ctx_.cancel();
    ws_->close_now();
    AgentLine line{.Event = "refused", .Machine = info_.MachineName, .MachineID = info_.MachineID,
                   .Target = info_.Target, .Address = info_.Address, .Version = info_.CLIVersion,
                   .Detail = err.message()};
    console_.Agent(line);
    co_return;
  }
  AgentLine online{.Event = "online", .Machine = info_.MachineName, .MachineID = info_.MachineID,
                   .Target = info_.Target, .Address = info_.Address, .Version = info_.CLIVersion};
  console_.Agent(online);

  asio::co_spawn(ctx_.executor(), [this, self, hold = loops.hold()]() -> asio::awaitable<void> { co_await heartbeat(ctx_); },
                 asio::detached);
  if (info_.ExpiresAt) {
    asio::co_spawn(ctx_.executor(), [this, self, hold = loops.hold()]() -> asio::awaitable<void> { co_await expireAtCutoff(ctx_); },
                   asio::detached);
  }

  Error ended;
  while (!ctx_.done()) {
    auto message = co_await ws_->read(ctx_);
    if (!message) {
      ended = message.error();
      break;
    }
    lastHeard_ = std::chrono::steady_clock::now();
    if (message->binary) {
      onBinary(message->data);
    } else {
      onText(message->data);
    }
  }

  ended_ = true;
  table_.SetDraining(info_.AgentID, true);
  if (const auto* closed = ended.as<net::CloseKind>(); closed && closeCode_ == 0) closeCode_ = closed->code;
  if (endReason_.empty()) {
    endReason_ = ctx_.done() && ctx_.cause() ? ctx_.cause().message() : ended.message();
    if (byeReceived_) endReason_ = "the agent said bye";
  }
  ctx_.cancel();
  ws_->close_now();
  for (auto& [id, stream] : streams_) {
    stream->AgentGone = true;
    stream->Changed.notify();
  }
  streams_.clear();
  co_await loops.wait(Context::root(ctx_.executor()));

  AgentLine offline{.Event = "offline", .Machine = info_.MachineName, .MachineID = info_.MachineID,
                    .Target = info_.Target, .Address = info_.Address, .Version = info_.CLIVersion,
                    .Detail = endReason_,
                    .Connected = std::chrono::steady_clock::now() - started};
  console_.Agent(offline);
}

void AgentSession::onText(std::string& text) {
  auto type = protocol::PeekType(text);
  if (!type) return;  // not for us to guess at; the agent's next message may be fine
  const std::string& t = *type;
  if (t == protocol::kTypeProviders) {
    if (auto m = protocol::Decode<protocol::Providers>(text)) table_.SetProviders(info_.AgentID, std::move(m->List));
  } else if (t == protocol::kTypeMetrics) {
    if (auto m = protocol::Decode<protocol::Metrics>(text)) table_.SetMetrics(info_.AgentID, std::move(*m));
  } else if (t == protocol::kTypeResStart) {
    auto m = protocol::Decode<protocol::ResStart>(text);
    if (!m) return;
    auto it = streams_.find(m->StreamID);
    if (it == streams_.end() || it->second->Head || it->second->Closed()) return;
    it->second->Head = std::move(*m);
    it->second->Changed.notify();
  } else if (t == protocol::kTypeResEnd) {
    auto m = protocol::Decode<protocol::StreamRef>(text);
    if (!m) return;
    auto it = streams_.find(m->StreamID);
    if (it == streams_.end()) return;
    it->second->Ended = true;
    it->second->Changed.notify();
    finish(m->StreamID);
  } else if (t == protocol::kTypeError) {
    auto m = protocol::Decode<protocol::ErrorMsg>(text);
    if (!m) return;
    auto it = m->StreamID != 0 ? streams_.find(m->StreamID) : streams_.end();
    if (it == streams_.end()) {
      // Anything the agent likes to say: cut, escaped and limited in rate.
      if (auto line = warnings_.Line("agent " + info_.MachineName + ": ", AgentText(m->Message))) console_.Warn(*line);
      return;
    }
    it->second->Failure = std::move(*m);
    it->second->Changed.notify();
    finish(it->first);
  } else if (t == protocol::kTypeBye) {
    // The agent is about to close: nothing new goes to it.
    byeReceived_ = true;
    table_.SetDraining(info_.AgentID, true);
  }
  // pong, a repeated hello and anything unknown need nothing.
}

void AgentSession::onBinary(std::string& message) {
  auto frame = protocol::DecodeFrame(message);
  if (!frame || frame->Kind != protocol::KindResponseBody || frame->Payload.empty()) return;
  auto it = streams_.find(frame->StreamID);
  // Pieces for a stream that is not ours, has no head yet or is over are
  // dropped: they cannot belong to any caller.
  if (it == streams_.end() || !it->second->Head || it->second->Closed()) return;
  auto stream = it->second;
  if (stream->Push(std::move(message), protocol::kFrameHeaderSize)) return;
  // The caller fell too far behind (or, with flow control, the agent sent
  // past its window): the stream is cut, the agent's connection goes on at
  // full speed for everyone else.
  stream->Overflowed = true;
  stream->Drop();  // the piece being written, if any, was taken out first
  stream->Changed.notify();
  if (stream->Consumer) {
    stream->Consumer->cancel(Error::make(stream->Flow ? "the machine sent more than its window"
                                                      : "caller too slow: response buffer full"));
  }
  protocol::StreamRef cancel{std::string(protocol::kTypeCancel), stream->ID};
  post(protocol::Encode(cancel), net::Priority::Urgent);
  finish(stream->ID);
}

void AgentSession::finish(std::uint32_t id) { streams_.erase(id); }

void AgentSession::Release(const std::shared_ptr<RelayStream>& stream) {
  if (!stream->Counted) return;
  stream->Counted = false;
  --open_;
  table_.AddActive(info_.AgentID, -1);
}

asio::awaitable<Result<std::shared_ptr<RelayStream>>> AgentSession::Open(Context ctx, protocol::ReqStart request) {
  if (ended_ || !ready_ || byeReceived_) co_return fail(Error::make("the machine went offline"));
  if (open_ >= static_cast<std::size_t>(settings_.MaxStreams)) {
    co_return fail(Error::make(std::string(protocol::kMessageAgentBusy)));
  }
  while (nextID_ == 0 || streams_.contains(nextID_)) ++nextID_;
  std::uint32_t id = nextID_++;
  auto stream = std::make_shared<RelayStream>(ctx_.executor(), id, settings_.StreamBufferBytes, settings_.FlowWindow);
  streams_[id] = stream;
  stream->Counted = true;
  ++open_;
  table_.AddActive(info_.AgentID, +1);
  request.StreamID = id;
  if (Error err = co_await send(ctx, protocol::Encode(request))) {
    // The req_start may be on the wire already (a caller that left while it
    // was written): the agent must hear that the stream is over, or its
    // slot stays taken. A cancel for a stream it never saw is ignored.
    if (!ended_ && ws_->is_open()) {
      protocol::StreamRef cancel{std::string(protocol::kTypeCancel), id};
      post(protocol::Encode(cancel), net::Priority::Urgent);
    }
    finish(id);
    Release(stream);
    co_return fail(err);
  }
  co_return stream;
}

asio::awaitable<Error> AgentSession::SendFrame(Context ctx, std::string frame) {
  co_return co_await send(std::move(ctx), std::move(frame), true);
}

asio::awaitable<Error> AgentSession::EndBody(Context ctx, std::uint32_t id) {
  protocol::StreamRef end{std::string(protocol::kTypeReqEnd), id};
  co_return co_await send(std::move(ctx), protocol::Encode(end));
}

void AgentSession::Grant(const std::shared_ptr<RelayStream>& stream, std::uint64_t bytes) {
  auto it = streams_.find(stream->ID);
  if (bytes == 0 || it == streams_.end() || it->second != stream || stream->Closed()) return;
  protocol::Credit credit;
  credit.StreamID = stream->ID;
  credit.Bytes = bytes;
  // Credit must not wait behind megabytes of request bodies: the answer
  // stands still until it arrives.
  post(protocol::Encode(credit), net::Priority::Urgent);
}

void AgentSession::Cancel(const std::shared_ptr<RelayStream>& stream) {
  auto it = streams_.find(stream->ID);
  if (it == streams_.end() || it->second != stream) return;
  stream->Cancelled = true;
  stream->Changed.notify();
  protocol::StreamRef cancel{std::string(protocol::kTypeCancel), stream->ID};
  post(protocol::Encode(cancel), net::Priority::Urgent);
  finish(stream->ID);
}

void AgentSession::Drain() {
  protocol::Envelope drain{std::string(protocol::kTypeDrain)};
  post(protocol::Encode(drain));
}

void AgentSession::Close(int code, std::string reason) {
  if (ended_) return;
  // Nothing new goes to a connection on its way out, however long the
  // agent takes to answer the close: a newer connection of the same
  // machine may already be there to take it.
  table_.SetDraining(info_.AgentID, true);
  if (endReason_.empty()) endReason_ = "closed by the relay: " + std::to_string(code) + " " + reason;
  if (closeCode_ == 0) closeCode_ = code;
  asio::co_spawn(ctx_.executor(),
                 [self = shared_from_this(), code, reason = std::move(reason)]() mutable -> asio::awaitable<void> {
                   Context limit = self->ctx_.with_timeout(kCloseWait);
                   co_await self->ws_->close(limit, code, std::move(reason));
                 },
                 asio::detached);
}

asio::awaitable<void> AgentSession::heartbeat(Context ctx) {
  for (;;) {
    // Not in the loop's condition: g++ 12 miscompiles a co_await there.
    bool slept = co_await ctx.sleep(settings_.Heartbeat);
    if (!slept) co_return;
    if (std::chrono::steady_clock::now() - lastHeard_ > kSilentIntervals * settings_.Heartbeat) {
      endReason_ = "the agent stopped answering";
      ws_->close_now();
      co_return;
    }
    protocol::Ping ping;
    ping.TS = unixMillis(settings_.Now());
    // Ahead of the streams' frames, so that a backlog of bodies does not
    // make a healthy agent look silent.
    if (co_await write(ctx, protocol::Encode(ping), net::Priority::Urgent)) co_return;
  }
}

asio::awaitable<void> AgentSession::expireAtCutoff(Context ctx) {
  auto now = settings_.Now();
  auto left = *info_.ExpiresAt > now ? *info_.ExpiresAt - now : std::chrono::system_clock::duration::zero();
  if (left.count() > 0 && !co_await ctx.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left))) {
    co_return;
  }
  endReason_ = "anonymous session expired";
  protocol::Envelope expire{std::string(protocol::kTypeExpire)};
  co_await write(ctx, protocol::Encode(expire), net::Priority::Urgent);
  // The agent ends its session on "expire"; one that does not (or that
  // could not be told) is closed.
  bool waited = co_await ctx.sleep(kExpireGrace);
  if (!waited) co_return;
  Close(ts::kCloseSessionExpired, "session expired");
}

}  // namespace harlune::relay
