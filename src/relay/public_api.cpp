// The public side of the relay: a caller's request on "/e/<slug>/..." or
// "/a/<session id>/..." is checked (key, allow-list), routed to a machine
// and provider by its model, and served there: on this relay's agent
// (agent_call.cpp), or in a fleet on another node's (peer_forward.cpp).
#include "base/text.hpp"
#include "modelapi/dialect_names.hpp"
#include "modelapi/model_name.hpp"
#include "modelapi/request_path.hpp"
#include "modelapi/route_family.hpp"
#include "modelapi/routes.hpp"
#include "relay/agent_session.hpp"
#include "relay/api_dialect.hpp"
#include "relay/caller_auth.hpp"
#include "relay/public_answer.hpp"
#include "relay/relay.hpp"

namespace harlune::relay {

namespace {

// The start of a request body that is searched for its "model" member
// before the machine is chosen.
constexpr std::size_t kModelSearchBytes = 64 * 1024;
// Bodies up to this size are read whole before the stream opens, so a
// caller that uploads slowly holds no slot of the agent while it does;
// larger ones go on while the stream runs, at a minimum rate.
constexpr std::size_t kHeldBodyBytes = kBodyFramePayload;
// What a refusal for a busy machine asks the caller to wait.
constexpr std::string_view kBusyRetryAfter = "1";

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

asio::awaitable<void> Relay::refuseCall(net::HttpExchange& ex, std::string_view dialect, Refusal refusal,
                                        RequestLine& line) {
  line.Status = refusal.Status;
  metrics_.Refused(refusal.Status);
  net::HeaderList headers{{"Content-Type", "application/json"}};
  if (refusal.RetryLater) headers.emplace_back("Retry-After", std::string(kBusyRetryAfter));
  AddOriginGuards(headers);
  for (auto& field : refusal.Extra) headers.push_back(std::move(field));
  std::string body = ErrorBody(dialect, refusal.Status, refusal.Code, refusal.Message);
  co_await ex.respond(ex.context(), refusal.Status, headers, body);
}

Relay::Refusal Relay::slowUpload(net::HttpExchange& ex, const Limits& limits) const {
  ex.close_after();
  return Refusal{.Status = 408,
                 .Code = "request_timeout",
                 .Message = "request body arrived below " + std::to_string(limits.MinUploadBytesPerSecond) +
                            " bytes per second"};
}

asio::awaitable<void> Relay::relayRequest(net::HttpExchange& ex, const PublicTarget& target, std::string rest,
                                          RequestLine& line) {
  const net::ServerRequest& request = ex.request();
  // The limits the request started under hold for all of it.
  const Limits& limits = target.Snapshot->Limits;
  const auto arrived = std::chrono::steady_clock::now();
  auto parsed = proxy::parseRequestPath(rest);
  std::string_view dialect = RouteDialect(parsed ? std::string_view(parsed->decodedPath) : std::string_view(rest), request.headers);

  // Every refusal is an error in the shape the caller's SDK understands;
  // it is filled in, then sent.
  Refusal no;
  if (draining_) {
    no.Status = 503, no.Message = "the relay is shutting down";
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }
  if (target.LookupFailed) {
    no.Status = 503, no.Code = "unavailable", no.Message = std::string(kAnonUnavailableMessage);
    line.Note = target.LookupFailed.message();
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }
  if (target.Key.empty()) {
    no.Status = 404, no.Code = "not_found", no.Message = "no such endpoint or session on this relay";
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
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
    no.Status = 401, no.Code = "invalid_api_key";
    no.Message = keys.empty() ? "missing API key: send it as \"Authorization: Bearer <key>\"" : "invalid API key";
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }
  if (!parsed || !proxy::AllowedPath(request.method, rest)) {
    no.Status = 403, no.Code = "path_not_allowed", no.Message = "path not allowed";
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }

  // The model lists come from what the machines announced.
  const std::string& path = parsed->decodedPath;
  bool isGet = request.method == "GET";
  if (isGet && (path == "/v1/models" || path == "/api/tags")) {
    std::size_t online = co_await onlineFor(ex.context(), target.Key);
    if (online == 0) {
      no.Status = 503, no.Code = "no_machine", no.Message = "no machine is online for this URL";
      co_return co_await refuseCall(ex, dialect, std::move(no), line);
    }
    auto models = co_await modelsOf(ex.context(), target.Key);
    std::string body = path == "/api/tags"              ? OllamaTags(models, started_)
                       : dialect == dialect::Anthropic ? AnthropicModelList(models, started_)
                                                       : OpenAIModelList(models, started_);
    line.Status = 200;
    net::HeaderList headers{{"Content-Type", "application/json"}};
    AddOriginGuards(headers);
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
  std::string head;
  bool bodyDone = !request.has_body();
  while (!bodyDone && head.size() < kHeldBodyBytes) {
    auto piece = co_await ex.read_body(ex.context());
    if (!piece) {
      if (piece.error().as<net::BodyTooLargeKind>()) {
        no.Status = 413, no.Code = "request_too_large", no.Message = piece.error().message();
        co_return co_await refuseCall(ex, dialect, std::move(no), line);
      }
      line.Status = 499, line.Note = "caller went away";
      co_return;
    }
    if (piece->empty()) {
      bodyDone = true;
    } else if (!pace.Arrived(piece->size(), std::chrono::steady_clock::now())) {
      no = slowUpload(ex, limits);
      co_return co_await refuseCall(ex, dialect, std::move(no), line);
    } else {
      head.append(*piece);
    }
  }
  line.BytesIn = head.size();
  std::string model = proxy::modelFromBody(std::string_view(head).substr(0, kModelSearchBytes));
  if (model.empty()) model = proxy::modelFromPath(rest);
  line.Model = model;

  std::string routeDialect(dialect);
  auto choice = co_await route(ex.context(), target.Key, model, routeDialect);
  if (!choice) {
    const Error& err = choice.error();
    no.Message = err.message();
    if (err.as<NoModelKind>() || err.as<NoDialectKind>()) {
      no.Status = 404, no.Code = "model_not_found";
    } else {
      no.RetryLater = err.as<BusyKind>() != nullptr;
      no.Status = 503, no.Code = no.RetryLater ? "busy" : "no_machine";
    }
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }

  Routed call;
  call.Method = request.method;
  call.Path = rest.substr(0, rest.find('?'));
  if (std::string query = QueryWithoutKey(parsed->query); !query.empty()) call.Path += "?" + query;
  call.Headers = RelayedHeaders(request.headers);
  call.Dialect = dialect;
  call.Family = proxy::RouteFamily(parsed->decodedPath);
  call.Snapshot = target.Snapshot;
  call.Arrived = arrived;
  call.Held = std::move(head);
  call.BodyDone = bodyDone;
  call.Choice = std::move(*choice);
  if (!call.Choice.NodeID.empty()) {
    co_await forward(ex, std::move(call), pace, line);
    co_return;
  }
  auto found = sessions_.find(call.Choice.AgentID);
  if (found == sessions_.end() || found->second->Ended()) {
    no.Status = 503, no.Code = "no_machine", no.Message = "no machine is online for this URL";
    co_return co_await refuseCall(ex, dialect, std::move(no), line);
  }
  std::shared_ptr<AgentSession> session = found->second;
  co_await callAgent(ex, std::move(session), std::move(call), pace, line);
}

}  // namespace harlune::relay
