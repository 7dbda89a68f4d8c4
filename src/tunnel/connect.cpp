// The connect loop: one connection attempt after another, each classified as
// the end of the run, a quiet stop or a failure worth another attempt after
// the backoff delay.
#include <algorithm>
#include <utility>

#include "base/duration.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "tunnel/anon.hpp"
#include "tunnel/client.hpp"
#include "tunnel/session.hpp"
#include "tunnel/state.hpp"
#include "ui/ui.hpp"

namespace harlune::tunnel {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEndpointNeedsLogin =
    "--endpoint/HARLUNE_ENDPOINT only applies to logged-in machines; running an anonymous session (run `harlune "
    "login`).";

}  // namespace

std::string reconnectDelayText(std::chrono::nanoseconds d) { return format_duration(round_duration(d, 100ms)); }

asio::awaitable<Error> Client::Run(Context ctx) {
  defaults(ctx.executor());
  stats.SetState(kStateConnecting);
  // However the run ends, the tunnel is down afterwards.
  struct Offline {
    AgentMetrics& m;
    ~Offline() { m.SetState(kStateOffline); }
  } offline{stats};
  if (!Cfg.Token.empty()) {
    Error err = co_await resolveEndpoint(ctx);
    // A cancelled listing or pick is the user's stop, not a failure.
    if (ctx.done()) co_return Error{};
    if (err) co_return err;
  } else if (!Cfg.Endpoint.empty()) {
    UI->Warn(kEndpointNeedsLogin);
  }

  UI->State("connecting", config::WSURL(Cfg.Server));
  for (;;) {
    const auto t0 = monoNow();
    auto [accepted, err] = co_await session(ctx);
    if (ctx.done()) co_return Error{};
    if (err.as<FatalError>()) co_return err;
    if (err.is(errSessionExpired())) co_return Error{};
    // Only a connection that held for a while shows the trouble is over; a
    // server that accepts and drops at once keeps the delays growing.
    if (accepted && monoNow() - t0 >= StableAfter) Backoff.Reset();
    std::chrono::nanoseconds d = Backoff.Next();
    if (const auto* hint = err.as<retryAfterError>(); hint && hint->d > d) d = hint->d;
    stats.Reconnect(err);
    stats.SetState(kStateReconnecting);
    UI->State("reconnecting", "in " + reconnectDelayText(d) + " (" + describe(err) + ")");
    if (!co_await Sleep(ctx, d)) co_return Error{};
  }
}

asio::awaitable<std::pair<bool, Error>> Client::session(Context ctx) {
  stats.SetState(kStateConnecting);
  std::string token = Cfg.Token;
  if (token.empty()) {
    auto anonTok = co_await anonToken(ctx);
    if (!anonTok) co_return std::make_pair(false, anonTok.error());
    token = std::move(*anonTok);
  }

  // Every value is sent, also an empty one: the server tells a missing
  // machine name from an unnamed machine by the header's presence.
  net::WebSocketOptions options = sessionSocketOptions(*this);
  options.headers.emplace_back("x-token", token);
  if (ep) options.headers.emplace_back("x-endpoint", ep->Slug);
  options.headers.emplace_back("x-machine-id", Cfg.MachineID);
  options.headers.emplace_back("x-machine-name", Cfg.Name);
  options.headers.emplace_back("x-cli-version", Version);
  options.headers.emplace_back("User-Agent", "harlune-cli/" + Version);

  auto conn = co_await net::WebSocket::connect(ctx, config::WSURL(Cfg.Server), std::move(options));
  if (!conn) {
    // A refusal by status can be final; anything else (network, TLS, time
    // limit, a status with no meaning of its own) is tried again.
    Error err = conn.error();
    if (const auto* refused = err.as<net::HandshakeStatusKind>()) {
      switch (refused->status) {
        case 401:
        case 403:
          err = badToken();
          break;
        case 402:
          err = fatal(4402, std::string(kPlanLimitMessage));
          break;
        case 404:
          if (ep) err = endpointGone("");
          break;
        case 426:
          err = upgradeErr("");
          break;
        default:
          break;
      }
    }
    co_return std::make_pair(false, err);
  }

  std::optional<std::uint64_t> flowWindow = grantedFlowWindow(**conn);
  auto s = newSession(*this, std::move(*conn), ctx.executor());
  // The held expiry cuts the connection off. One already passed does so at
  // once, from the present: an expiry decoded from the far past is held at
  // the clock's minimum, and the time left until it would overflow.
  if (Cfg.Token.empty() && anon && anon->ExpiresAt.At) s->deadline = std::max(*anon->ExpiresAt.At, wallNow());
  s->flowWindow = flowWindow;
  Error e = co_await s->run(ctx);
  const bool accepted = s->accepted();
  if (accepted) anonFail = 0;
  co_return std::make_pair(accepted, classify(e, ctx));
}

asio::awaitable<Result<std::string>> Client::anonToken(Context ctx) {
  if (anon && anon->ExpiresAt.At && *anon->ExpiresAt.At <= wallNow()) {
    expireAnon();
    co_return fail(errSessionExpired());
  }
  if (!anon) {
    if (auto saved = loadAnonState(StatePath, Cfg.Server, wallNow())) {
      anon = std::move(*saved);
      anonAnnounced = false;
      anonResumed = true;
    }
  }
  if (!anon) {
    auto created = co_await CreateAnonSession(ctx, *HTTPClient, Cfg.Server, Cfg.MachineID, Version);
    if (!created) co_return fail(anonRefusal(created.error()));
    anon = std::move(*created);
    anonAnnounced = false;
    anonResumed = false;
    if (Error err = saveAnonState(StatePath, Cfg.Server, anon)) {
      UI->Warn("could not save the anonymous session (restart will create a new one): " + err.message());
    }
  }
  co_return anon->AgentToken;
}

Error anonRefusal(const Error& err) {
  const auto* refused = err.as<httpStatusError>();
  if (refused && refused->Status == 429) {
    std::string message = "the server refused a new anonymous session (HTTP 429: " + refused->Msg + ").";
    if (refused->RetryAfter.count() > 0) message += " Try again in about " + format_duration(refused->RetryAfter) + ".";
    message +=
        " Only one anonymous session per IP is allowed at a time: stop other harlune instances, wait for it to expire, "
        "or run `harlune login` for a permanent tunnel.";
    return fatal(429, std::move(message));
  }
  if (refused && refused->Status >= 400 && refused->Status <= 499 && refused->Status != 408) {
    return fatal(refused->Status, "could not create an anonymous session: " + refused->Msg);
  }
  return wrap(err, "creating anonymous session");
}

}  // namespace harlune::tunnel
