// Choosing the endpoint a logged-in machine serves, once per run, before its
// first connection.
#include "base/text.hpp"
#include "endpoints/choose.hpp"
#include "endpoints/errors.hpp"
#include "endpoints/fetch.hpp"
#include "endpoints/pick.hpp"
#include "net/http_client.hpp"
#include "tunnel/client.hpp"
#include "ui/ui.hpp"

namespace harlune::tunnel {

namespace {

// A slug that only names the workspace's default endpoint.
bool namesDefault(std::string_view slug) { return slug.empty() || text::equal_fold(slug, "default"); }

}  // namespace

asio::awaitable<Error> Client::resolveEndpoint(Context ctx) {
  Result<endpoints::List> listing;
  for (;;) {
    listing = co_await endpoints::Fetch(ctx, *HTTPClient, Cfg.Server, Cfg.Token, Version);
    if (listing) break;
    const Error err = listing.error();
    if (err.is(endpoints::ErrTokenRejected())) co_return badToken();
    if (err.is(endpoints::ErrNotSupported())) {
      // Only the default endpoint exists. A slug saved in the file was
      // chosen on another server; one given now deserves a word.
      if (!namesDefault(Cfg.Endpoint) && Cfg.EndpointSource != "config") {
        UI->Warn("this server does not support named endpoints; using the default endpoint");
      }
      co_return Error{};
    }
    if (err.as<endpoints::TransientError>()) {
      const std::chrono::nanoseconds d = Backoff.Next();
      UI->State("reconnecting", "in " + reconnectDelayText(d) + " (listing endpoints: " + err.message() + ")");
      if (!co_await Sleep(ctx, d)) co_return ctx.cause();
      continue;
    }
    if (const auto* refused = err.as<endpoints::HTTPError>()) {
      co_return fatal(refused->Status,
                      "listing endpoints failed (HTTP " + std::to_string(refused->Status) + "): " + refused->Message);
    }
    co_return fatal(0, err.message());
  }
  Backoff.Reset();

  auto choice = endpoints::Choose(listing->Endpoints, Cfg.Endpoint);
  if (!choice && choice.error().as<endpoints::NotFoundError>() && Cfg.EndpointSource == "config") {
    UI->Warn("saved endpoint " + text::quote(Cfg.Endpoint) + " no longer exists; choosing again");
    if (ForgetEndpoint) ForgetEndpoint(Cfg.Endpoint);
    choice = endpoints::Choose(listing->Endpoints, "");
  }
  if (!choice) {
    const auto* pick = choice.error().as<endpoints::PickNeededError>();
    if (!pick) co_return fatal(0, choice.error().message());
    if (!Interactive || !Lines || !Out) co_return fatal(0, choice.error().message());
    auto picked = co_await endpoints::Pick(ctx, *Lines, *Out, pick->Candidates);
    // A stop while the question waits ends the run like any other stop.
    if (ctx.done()) co_return ctx.cause();
    if (!picked) {
      co_return fatal(0, picked.error().message() + ": pass --endpoint <slug> (" +
                             endpoints::SlugList(pick->Candidates) + ")");
    }
    if (RememberEndpoint) RememberEndpoint(picked->Slug);
    choice = endpoints::Choice{*picked, ""};
  }

  // Nothing is served yet, so endpointGone names the configured slug.
  if (!choice->Endpoint.Enabled) co_return endpointGone("disabled");
  if (!choice->Notice.empty()) UI->Info(choice->Notice);
  ep = choice->Endpoint;
  co_return Error{};
}

}  // namespace harlune::tunnel
