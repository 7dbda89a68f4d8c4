// A request served on one of this relay's agents once its machine is
// chosen, whether the caller came to this relay or to another node of its
// fleet: req_start, the body in frames beside the wait for the answer, then
// the answer streamed to the caller as the agent sends it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/wait_group.hpp"
#include "protocol/frame.hpp"
#include "relay/agent_session.hpp"
#include "relay/body_pump.hpp"
#include "relay/log_text.hpp"
#include "relay/public_answer.hpp"
#include "relay/relay.hpp"

namespace harlune::relay {

namespace {

// The agent's proxy gives a local server 600 s for the response head; the
// relay waits a little longer before it answers 504 itself.
constexpr std::chrono::seconds kHeadWait{660};

// Pieces of an answer written to the caller in one go at most; a piece
// holds at most one frame's payload, so a write stays within a few MiB.
constexpr std::size_t kMostPiecesPerWrite = 32;

// The status for an error the agent reported instead of an answer.
int statusForAgentError(const protocol::ErrorMsg& failure) {
  if (failure.Code == "path_not_allowed") return 403;
  if (failure.Code == "upstream_timeout") return 504;
  // The agent frees a stream's slot a moment after its res_end: a request
  // routed in between finds it still full. That is a busy machine, not a
  // broken one.
  if (failure.Message == protocol::kMessageAgentBusy) return 503;
  return 502;  // upstream_unreachable, internal, overflow and anything new
}

}  // namespace

asio::awaitable<void> Relay::callAgent(net::HttpExchange& ex, std::shared_ptr<AgentSession> session, Routed call,
                                       UploadPace& pace, RequestLine& line) {
  const Limits& limits = call.Snapshot->Limits;
  const std::string_view dialect = call.Dialect;
  line.Machine = session->Info().MachineName;
  Refusal no;

  protocol::ReqStart start;
  start.ProviderID = call.Choice.ProviderID;
  start.Method = call.Method;
  start.Path = std::move(call.Path);
  start.Headers = std::move(call.Headers);
  // Escaping can make a head several times longer as JSON; one the agent
  // could not take would end its connection for everyone.
  if (protocol::Encode(start).size() > protocol::kMaxMessageBytes) {
    no.Status = 431, no.Code = "request_header_fields_too_large", no.Message = "request headers too large";
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }
  auto opened = co_await session->Open(ex.context(), std::move(start));
  if (!opened) {
    if (ex.context().done()) {
      line.Status = 499, line.Note = "caller went away";
      co_return;
    }
    const Error& err = opened.error();
    if (err.as<QueueWaitKind>() || err.message() == protocol::kMessageAgentBusy) {
      no.RetryLater = true;
      no.Status = 503, no.Code = "busy", no.Message = err.message();
    } else {
      no.Status = 502, no.Code = "machine_offline", no.Message = "the machine went offline";
    }
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }
  std::shared_ptr<RelayStream> stream = *opened;
  struct CountStream {
    std::int64_t& active;
    explicit CountStream(std::int64_t& n) : active(n) { ++active; }
    ~CountStream() { --active; }
  } counted(metrics_.StreamsActive);
  Context streamCtx = ex.context().child();
  stream->Consumer = streamCtx;

  // The body goes on beside the wait for the answer.
  BodyPump pump{ex, *session, stream, streamCtx, pace, std::move(call.Held), call.BodyDone, line.BytesIn};
  WaitGroup pumping(executor_);
  asio::co_spawn(executor_, [&pump, hold = pumping.hold()]() -> asio::awaitable<void> { co_await pump.Run(); },
                 asio::detached);

  // Whatever way this ends, the stream is given up on (cancel to the agent
  // unless it ended it) and the pump has stopped before the caller's
  // exchange, which it reads from, goes away.
  auto finish = [&]() -> asio::awaitable<void> {
    if (!stream->Closed()) session->Cancel(stream);
    streamCtx.cancel();
    co_await pumping.wait(Context::root(executor_));
    session->Release(stream);
  };

  Context waitCtx = streamCtx.with_timeout(kHeadWait);
  while (!stream->Head && !stream->Closed()) {
    if (!co_await stream->Changed.wait(waitCtx)) break;
  }
  if (ex.context().done()) {
    line.Status = 499, line.Note = "caller went away";
    co_return co_await finish();
  }
  if (!stream->Head) {
    using Failure = BodyPump::Failure;
    if (pump.Failed == Failure::TooLarge) {
      no.Status = 413, no.Code = "request_too_large";
      no.Message = "request body exceeds " + std::to_string(limits.MaxBodyBytes) + " bytes";
    } else if (pump.Failed == Failure::TooSlow) {
      co_await finish();
      no = slowUpload(ex, limits);
      co_return co_await refuseCall(ex, dialect, std::move(no), line);
    } else if (pump.Failed == Failure::Stuck) {
      no.Status = 504, no.Code = "timeout", no.Message = "the machine's connection is too busy to take the request";
      line.Note = no.Message;
    } else if (stream->Failure) {
      no.Status = statusForAgentError(*stream->Failure), no.Code = stream->Failure->Code;
      no.RetryLater = no.Status == 503;
      if (no.RetryLater) no.Code = "busy";
      no.Message = stream->Failure->Message.empty() ? "the machine could not serve the request" : stream->Failure->Message;
    } else if (stream->AgentGone) {
      no.Status = 502, no.Code = "machine_offline", no.Message = "the machine went offline";
    } else if (waitCtx.done()) {
      no.Status = 504, no.Code = "timeout", no.Message = "the machine did not answer in time";
    } else {
      no.Status = 502, no.Code = "no_answer", no.Message = "the machine ended the request without an answer";
    }
    co_await finish();
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }

  const protocol::ResStart& answerHead = *stream->Head;
  std::optional<std::uint64_t> length;
  net::HeaderList headers = ResponseHeaders(answerHead, length);
  if (answerHead.Status < 200 || answerHead.Status > 999) {
    no.Status = 502, no.Code = "bad_answer", no.Message = "the machine sent an invalid status";
    co_await finish();
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }
  line.Status = answerHead.Status;
  if (!call.Family.empty()) metrics_.FirstByte(call.Family, std::chrono::steady_clock::now() - call.Arrived);
  // A head whose first piece (or end) has come already goes out with it in
  // one write; otherwise at once, since the body may be a while.
  Error started;
  if (!stream->Pieces.empty() || stream->Ended) {
    started = ex.start_held(answerHead.Status, headers, length);
  } else {
    started = co_await ex.start(streamCtx, answerHead.Status, headers, length);
  }
  if (started) {
    line.Note = "caller went away";
    co_return co_await finish();
  }
  co_await streamAnswer(ex, *session, stream, streamCtx, line);
  co_await finish();
}

asio::awaitable<void> Relay::streamAnswer(net::HttpExchange& ex, AgentSession& session,
                                          const std::shared_ptr<RelayStream>& stream, Context ctx, RequestLine& line) {
  // Pieces are taken out of the stream's queue before they are written, so
  // the reader can drop the rest of the queue at any time. An answer that
  // receives nothing for the stream idle time is given up: a stalled local
  // server or a hostile agent holds neither the caller nor a slot for ever.
  // A caller that takes nothing is given up by the server's idle time-out
  // on writes.
  bool idle = false;
  bool callerStalled = false;  // a write to the caller made no progress for the idle time-out
  // One context carries the idle limit across waits; its deadline moves
  // only when it passes during a wait that started later. A token stream
  // would otherwise arm and cancel a timer for every event.
  const auto idleLimit = config_->Limits.StreamIdleTimeout;
  Context quiet = ctx.with_timeout(idleLimit);
  std::optional<Context::Clock::time_point> waitingSince;  // start of the wait in progress
  std::vector<RelayStream::Piece> taken;
  std::vector<std::string_view> views;
  for (;;) {
    if (!stream->Pieces.empty()) {
      waitingSince.reset();
      // Every piece already here goes out in one write (a caller behind a
      // fast token stream catches up at one system call), and the end of
      // the answer with them when it has come too.
      taken.clear();
      views.clear();
      std::uint64_t size = 0;
      while (!stream->Pieces.empty() && taken.size() < kMostPiecesPerWrite) {
        taken.push_back(stream->Take());
        size += taken.back().bytes().size();
      }
      for (const auto& piece : taken) views.push_back(piece.bytes());
      const bool last = stream->Pieces.empty() && stream->Ended;
      Error err = co_await ex.write_pieces(ctx, views, last);
      for (const auto& piece : taken) session.Grant(stream, stream->Written(piece.cost(), piece.bytes().size()));
      if (err) {
        callerStalled = is_timeout(err);
        break;
      }
      line.BytesOut += size;
      continue;
    }
    if (stream->Ended) {
      co_await ex.finish(ctx);
      break;
    }
    if (stream->Closed()) break;
    if (!waitingSince) waitingSince = Context::Clock::now();
    if (co_await stream->Changed.wait(quiet)) {
      waitingSince.reset();
      continue;
    }
    if (ctx.done()) break;
    if (Context::Clock::now() - *waitingSince >= idleLimit) {
      idle = true;
      break;
    }
    // The deadline was an earlier wait's: this one gets its full time. The
    // stream is looked at again first, in case it changed just as the
    // deadline passed.
    quiet = ctx.with_deadline(*waitingSince + idleLimit);
  }
  // A caller that reads too slowly loses its answer: counted once, however
  // it showed (a stalled write, or a full buffer without flow control).
  if (!idle && (callerStalled || (stream->Overflowed && !stream->Flow))) metrics_.SlowCallersCut.Add();
  if (idle) {
    line.Note = "the machine sent nothing for too long: stream cancelled";
  } else if (callerStalled) {
    line.Note = "caller took nothing for too long: stream cancelled";
  } else if (stream->Overflowed) {
    line.Note = stream->Flow ? "the machine sent past its window: stream cancelled" : "caller too slow: stream cancelled";
  } else if (stream->Failure) {
    line.Note = "machine failed mid-answer: " + AgentText(stream->Failure->Message);
  } else if (stream->AgentGone) {
    line.Note = "machine went offline mid-answer";
  } else if (!stream->Ended || !ex.finished()) {
    line.Note = "caller went away";
  }
}

}  // namespace harlune::relay
