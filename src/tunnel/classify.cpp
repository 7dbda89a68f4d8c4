// How a connection attempt ended, as the connect loop acts on it: the end of
// the run, a quiet stop, or a failure worth another attempt.
#include <string>

#include "config/downloads.hpp"
#include "net/websocket.hpp"
#include "tunnel/client.hpp"
#include "tunnel/state.hpp"
#include "ui/ui.hpp"

namespace harlune::tunnel {

using namespace std::chrono_literals;

namespace {

// How long the server wants a machine to wait after a 4429 close.
constexpr std::chrono::seconds kRateLimitedWait = 30s;

// Close codes the tunnel server gives a meaning.
constexpr int kCloseProtocolError = 4400;
constexpr int kCloseBadToken = 4401;
constexpr int kClosePlanLimit = 4402;
constexpr int kCloseEndpointGone = 4404;
constexpr int kCloseReplaced = 4409;
constexpr int kCloseAnonExpired = 4410;
constexpr int kCloseTooOld = 4426;
constexpr int kCloseRateLimited = 4429;

}  // namespace

Error Client::classify(const Error& err, const Context& ctx) {
  if (!err) return err;
  if (err.is(errSessionExpired()) || err.as<FatalError>()) return err;

  if (const auto* closed = err.as<net::CloseKind>()) {
    const std::string& reason = closed->reason;
    switch (closed->code) {
      case kCloseProtocolError:
        return fatal(kCloseProtocolError, "protocol error reported by server: " + (reason.empty() ? "unknown" : reason) +
                                              " (please upgrade harlune)");
      case kCloseBadToken:
        return badToken();
      case kClosePlanLimit:
        return fatal(kClosePlanLimit, reason.empty() ? std::string(kPlanLimitMessage) : reason);
      case kCloseEndpointGone:
        return endpointGone(reason);
      case kCloseReplaced:
        return fatal(kCloseReplaced, "this machine connected from another harlune process; exiting to avoid a reconnect "
                                     "fight");
      case kCloseAnonExpired:
        removeAnonState(StatePath);
        // A session resumed from the file that the server no longer knows
        // was stale already when this run started: get a fresh one.
        if (anonResumed) {
          anon.reset();
          anonResumed = false;
          return Error::make("saved anonymous session expired; requesting a new one");
        }
        UI->Info(kAnonExpiredMessage);
        return errSessionExpired();
      case kCloseTooOld:
        return upgradeErr(reason);
      case kCloseRateLimited:
        return retryAfter(kRateLimitedWait, err);
      default:
        break;
    }
  }

  // Any other failure after the anonymous session's end is that end.
  if (!ctx.done() && anon && anon->ExpiresAt.At && *anon->ExpiresAt.At < wallNow()) {
    expireAnon();
    return errSessionExpired();
  }
  return err;
}

Error Client::badToken() {
  if (!Cfg.Token.empty()) {
    return fatal(kCloseBadToken,
                 "the agent token was rejected. Run `harlune login` with a valid token (or `harlune logout` to run "
                 "anonymously)");
  }
  // The anonymous credentials are spent; the next attempt asks for new ones,
  // twice at most without a session accepted in between.
  anon.reset();
  removeAnonState(StatePath);
  ++anonFail;
  if (anonFail <= 2) return Error::make("anonymous session rejected; requesting a new one");
  return fatal(kCloseBadToken, "anonymous session was rejected repeatedly");
}

Error Client::endpointGone(const std::string& reason) {
  const std::string slug = ep ? ep->Slug : Cfg.Endpoint;
  if (!slug.empty() && ForgetEndpoint) ForgetEndpoint(slug);
  std::string message =
      slug.empty() ? std::string("the endpoint was deleted, disabled or not found")
                   : "endpoint '" + slug + "' was deleted, disabled or not found";
  message += " - pick another with --endpoint <slug> (see `harlune endpoints`)";
  if (!reason.empty()) message += " [" + reason + "]";
  return fatal(kCloseEndpointGone, std::move(message));
}

Error upgradeErr(const std::string& reason) {
  std::string message = reason.empty() ? "" : reason + ". ";
  message += "this harlune CLI is too old for the server. Upgrade: curl -fsSL ";
  message += config::InstallScriptURL;
  message += " | sh  (or `";
  message += config::BuildFromSourceCommand;
  message += "`)";
  return fatal(kCloseTooOld, std::move(message), true);
}

std::string describe(const Error& err) {
  if (!err) return "connection closed";
  if (const auto* closed = err.as<net::CloseKind>()) {
    std::string text = "closed " + std::to_string(closed->code);
    if (!closed->reason.empty()) text += ": " + closed->reason;
    return text;
  }
  return err.message();
}

}  // namespace harlune::tunnel
