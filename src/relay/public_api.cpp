// The public side of the relay: a caller's request on "/e/<slug>/..." or
// "/a/<session id>/..." is checked (key, allow-list), routed to a machine
// and provider by its model, relayed as req_start, body frames and req_end,
// and answered with what the agent streams back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <charconv>
#include <optional>

#include "base/text.hpp"
#include "base/wait_group.hpp"
#include "modelapi/dialect_names.hpp"
#include "modelapi/model_name.hpp"
#include "modelapi/request_path.hpp"
#include "modelapi/route_family.hpp"
#include "modelapi/routes.hpp"
#include "protocol/frame.hpp"
#include "relay/agent_session.hpp"
#include "relay/api_dialect.hpp"
#include "relay/body_pump.hpp"
#include "relay/caller_auth.hpp"
#include "relay/log_text.hpp"
#include "relay/relay.hpp"
#include "relay/upload_pace.hpp"

namespace harlune::relay {

namespace {

// The start of a request body that is searched for its "model" member
// before the machine is chosen.
constexpr std::size_t kModelSearchBytes = 64 * 1024;
// Bodies up to this size are read whole before the stream opens, so a
// caller that uploads slowly holds no slot of the agent while it does;
// larger ones go on while the stream runs, at a minimum rate.
constexpr std::size_t kHeldBodyBytes = kBodyFramePayload;
// The agent's proxy gives a local server 600 s for the response head; the
// relay waits a little longer before it answers 504 itself.
constexpr std::chrono::seconds kHeadWait{660};
// What a refusal for a busy machine asks the caller to wait.
constexpr std::string_view kBusyRetryAfter = "1";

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

// Every answer on the public side shares the relay's origin with every
// other workspace and session: nothing in it may act on that origin.
void addOriginGuards(net::HeaderList& headers) {
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  headers.emplace_back("Content-Security-Policy", "sandbox");
}

// The response head as the relay sends it on: the agent's header
// dictionary (names in lower case) with the length taken out, since the
// server writes the framing itself, and without cookies, which would be
// set on the shared origin.
net::HeaderList responseHeaders(const protocol::ResStart& head, std::optional<std::uint64_t>& length) {
  net::HeaderList out;
  for (const auto& [name, value] : head.Headers) {
    const std::string lower = text::to_lower(name);
    if (lower == "content-length") {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) length = n;
      continue;
    }
    if (lower == "set-cookie" || lower == "set-cookie2" || lower == "content-security-policy" ||
        lower == "x-content-type-options") {
      continue;
    }
    out.emplace_back(name, value);
  }
  addOriginGuards(out);
  return out;
}

}  // namespace

asio::awaitable<void> Relay::servePublic(net::HttpExchange& ex, PublicTarget target, std::string rest) {
  auto hold = publicInFlight_.hold();
  auto started = std::chrono::steady_clock::now();
  RequestLine line;
  line.Method = ex.request().method;
  line.Path = target.Prefix + rest.substr(0, rest.find('?'));
  line.Target = target.Key;
  // Labels from fixed sets only: the route's family and dialect, never the
  // path itself.
  auto parsed = proxy::parseRequestPath(rest);
  std::string_view decoded = parsed ? std::string_view(parsed->decodedPath) : std::string_view(rest);
  const std::string_view route = proxy::RouteFamily(decoded);
  const std::string_view dialect = RouteDialect(decoded, ex.request().headers);
  co_await relayRequest(ex, target, std::move(rest), line);
  line.Duration = std::chrono::steady_clock::now() - started;
  metrics_.Request(route, dialect, line.Status, line.Duration, line.BytesIn, line.BytesOut);
  console_.Request(line);
}

asio::awaitable<void> Relay::relayRequest(net::HttpExchange& ex, const PublicTarget& target, std::string rest,
                                          RequestLine& line) {
  const net::ServerRequest& request = ex.request();
  // The limits the request started under hold for all of it.
  const Limits& limits = target.Snapshot->Limits;
  const auto arrived = std::chrono::steady_clock::now();
  auto parsed = proxy::parseRequestPath(rest);
  std::string_view dialect = RouteDialect(parsed ? std::string_view(parsed->decodedPath) : std::string_view(rest), request.headers);

  // Every refusal is an error in the shape the caller's SDK understands.
  std::string code, message;
  int status = 0;
  bool retryLater = false;  // busy: the caller may try again in a moment
  auto refused = [&]() -> asio::awaitable<void> {
    line.Status = status;
    metrics_.Refused(status);
    net::HeaderList headers{{"Content-Type", "application/json"}};
    if (retryLater) headers.emplace_back("Retry-After", std::string(kBusyRetryAfter));
    addOriginGuards(headers);
    std::string body = ErrorBody(dialect, status, code, message);
    co_await ex.respond(ex.context(), status, headers, body);
  };

  if (draining_) {
    status = 503, message = "the relay is shutting down";
    co_return co_await refused();
  }
  if (target.Key.empty() || (!target.AnonID.empty() && !anon_.ByID(target.AnonID))) {
    status = 404, code = "not_found", message = "no such endpoint or session on this relay";
    co_return co_await refused();
  }

  // The caller's key: any of the workspace's API keys for an endpoint, the
  // session's consumer token for an anonymous session.
  auto keys = PresentedKeys(request.headers, parsed ? std::string_view(parsed->query) : std::string_view());
  bool authorised = false;
  for (const auto& key : keys) {
    if (target.Workspace) {
      authorised |= MatchesAny(key, target.Workspace->APIKeys);
    } else {
      authorised |= Same(SecretOf(key), target.ConsumerToken);
    }
  }
  if (!authorised) {
    status = 401, code = "invalid_api_key";
    message = keys.empty() ? "missing API key: send it as \"Authorization: Bearer <key>\"" : "invalid API key";
    co_return co_await refused();
  }
  if (!parsed || !proxy::AllowedPath(request.method, rest)) {
    status = 403, code = "path_not_allowed", message = "path not allowed";
    co_return co_await refused();
  }

  // The model lists come from what the machines announced.
  const std::string& path = parsed->decodedPath;
  bool isGet = request.method == "GET";
  if (isGet && (path == "/v1/models" || path == "/api/tags")) {
    if (table_->Online(target.Key) == 0) {
      status = 503, code = "no_machine", message = "no machine is online for this URL";
      co_return co_await refused();
    }
    auto models = table_->Models(target.Key);
    std::string body = path == "/api/tags"              ? OllamaTags(models, started_)
                       : dialect == dialect::Anthropic ? AnthropicModelList(models, started_)
                                                       : OpenAIModelList(models, started_);
    line.Status = 200;
    net::HeaderList headers{{"Content-Type", "application/json"}};
    addOriginGuards(headers);
    co_await ex.respond(ex.context(), 200, headers, body);
    line.BytesOut = body.size();
    co_return;
  }

  // The start of the body, where the model is named; a body that fits is
  // read whole, so the stream opens only once it can go at full speed.
  // The whole body must keep the minimum rate, the part read here too: a
  // caller trickling its first mebibyte would otherwise hold a connection
  // and that memory for as long as each piece beats the idle time-out.
  UploadPace pace(limits.MinUploadBytesPerSecond, options_.UploadPaceWindow, std::chrono::steady_clock::now());
  auto tooSlow = [&]() -> asio::awaitable<void> {
    status = 408, code = "request_timeout";
    message = "request body arrived below " + std::to_string(limits.MinUploadBytesPerSecond) +
              " bytes per second";
    ex.close_after();
    co_await refused();
  };
  std::string head;
  bool bodyDone = !request.has_body();
  while (!bodyDone && head.size() < kHeldBodyBytes) {
    auto piece = co_await ex.read_body(ex.context());
    if (!piece) {
      if (piece.error().as<net::BodyTooLargeKind>()) {
        status = 413, code = "request_too_large", message = piece.error().message();
        co_return co_await refused();
      }
      line.Status = 499, line.Note = "caller went away";
      co_return;
    }
    if (piece->empty()) {
      bodyDone = true;
    } else if (!pace.Arrived(piece->size(), std::chrono::steady_clock::now())) {
      co_return co_await tooSlow();
    } else {
      head.append(*piece);
    }
  }
  line.BytesIn = head.size();
  std::string model = proxy::modelFromBody(std::string_view(head).substr(0, kModelSearchBytes));
  if (model.empty()) model = proxy::modelFromPath(rest);
  line.Model = model;

  auto choice = table_->Route(target.Key, model, dialect);
  if (!choice) {
    const Error& err = choice.error();
    message = err.message();
    if (err.as<NoModelKind>() || err.as<NoDialectKind>()) {
      status = 404, code = "model_not_found";
    } else {
      retryLater = err.as<BusyKind>() != nullptr;
      status = 503, code = retryLater ? "busy" : "no_machine";
    }
    co_return co_await refused();
  }
  auto found = sessions_.find(choice->AgentID);
  if (found == sessions_.end() || found->second->Ended()) {
    status = 503, code = "no_machine", message = "no machine is online for this URL";
    co_return co_await refused();
  }
  std::shared_ptr<AgentSession> session = found->second;
  line.Machine = session->Info().MachineName;

  protocol::ReqStart start;
  start.ProviderID = choice->ProviderID;
  start.Method = request.method;
  start.Path = rest.substr(0, rest.find('?'));
  if (std::string query = QueryWithoutKey(parsed->query); !query.empty()) start.Path += "?" + query;
  start.Headers = RelayedHeaders(request.headers);
  // Escaping can make a head several times longer as JSON; one the agent
  // could not take would end its connection for everyone.
  if (protocol::Encode(start).size() > protocol::kMaxMessageBytes) {
    status = 431, code = "request_header_fields_too_large", message = "request headers too large";
    co_return co_await refused();
  }
  auto opened = co_await session->Open(ex.context(), std::move(start));
  if (!opened) {
    if (ex.context().done()) {
      line.Status = 499, line.Note = "caller went away";
      co_return;
    }
    const Error& err = opened.error();
    if (err.as<QueueWaitKind>() || err.message() == protocol::kMessageAgentBusy) {
      retryLater = true;
      status = 503, code = "busy", message = err.message();
    } else {
      status = 502, code = "machine_offline", message = "the machine went offline";
    }
    co_return co_await refused();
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
  BodyPump pump{ex, *session, stream, streamCtx, pace, std::move(head), bodyDone, line.BytesIn};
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
      status = 413, code = "request_too_large";
      message = "request body exceeds " + std::to_string(limits.MaxBodyBytes) + " bytes";
    } else if (pump.Failed == Failure::TooSlow) {
      co_await finish();
      co_return co_await tooSlow();
    } else if (pump.Failed == Failure::Stuck) {
      status = 504, code = "timeout", message = "the machine's connection is too busy to take the request";
      line.Note = message;
    } else if (stream->Failure) {
      status = statusForAgentError(*stream->Failure), code = stream->Failure->Code;
      retryLater = status == 503;
      if (retryLater) code = "busy";
      message = stream->Failure->Message.empty() ? "the machine could not serve the request" : stream->Failure->Message;
    } else if (stream->AgentGone) {
      status = 502, code = "machine_offline", message = "the machine went offline";
    } else if (waitCtx.done()) {
      status = 504, code = "timeout", message = "the machine did not answer in time";
    } else {
      status = 502, code = "no_answer", message = "the machine ended the request without an answer";
    }
    co_await finish();
    co_return co_await refused();
  }

  const protocol::ResStart& answerHead = *stream->Head;
  std::optional<std::uint64_t> length;
  net::HeaderList headers = responseHeaders(answerHead, length);
  if (answerHead.Status < 200 || answerHead.Status > 999) {
    status = 502, code = "bad_answer", message = "the machine sent an invalid status";
    co_await finish();
    co_return co_await refused();
  }
  line.Status = answerHead.Status;
  metrics_.FirstByte(proxy::RouteFamily(parsed->decodedPath), std::chrono::steady_clock::now() - arrived);
  if (co_await ex.start(streamCtx, answerHead.Status, headers, length)) {
    line.Note = "caller went away";
    co_return co_await finish();
  }
  co_await streamAnswer(ex, *session, stream, streamCtx, line);
  co_await finish();
}

asio::awaitable<void> Relay::streamAnswer(net::HttpExchange& ex, AgentSession& session,
                                          const std::shared_ptr<RelayStream>& stream, Context ctx, RequestLine& line) {
  // Each piece is written before the next is taken, and is taken out of
  // the stream's queue first, so the reader can drop the rest of the queue
  // at any time. An answer that receives nothing for the stream idle time
  // is given up: a stalled local server or a hostile agent holds neither
  // the caller nor a slot for ever. A caller that takes nothing is given up
  // by the server's idle time-out on writes.
  bool idle = false;
  bool callerStalled = false;  // a write to the caller made no progress for the idle time-out
  // One context carries the idle limit across waits; its deadline moves
  // only when it passes during a wait that started later. A token stream
  // would otherwise arm and cancel a timer for every event.
  const auto idleLimit = config_->Limits.StreamIdleTimeout;
  Context quiet = ctx.with_timeout(idleLimit);
  std::optional<Context::Clock::time_point> waitingSince;  // start of the wait in progress
  for (;;) {
    if (!stream->Pieces.empty()) {
      waitingSince.reset();
      RelayStream::Piece piece = stream->Take();
      const std::uint64_t size = piece.bytes().size();
      const std::uint64_t cost = piece.cost();
      Error err = co_await ex.write(ctx, piece.bytes());
      session.Grant(stream, stream->Written(cost, size));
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
