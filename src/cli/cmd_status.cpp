/*
 * Gathers the status report step by step, then prints it. cmdStatus scans for local model servers,
 * probes the tunnel server and asks which endpoint would be served, one after the other, with a
 * single HTTP client for both requests. The helpers turn each failure into text instead of
 * returning an error, which is why the command can finish with 0 whatever they met. The local
 * servers are printed last, through the same record conversion as the models command.
 */
#include "cli/cmd_status.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <ostream>
#include <unistd.h>

#include "base/build_info.hpp"
#include "base/json.hpp"
#include "base/terminal_text.hpp"
#include "cli/cmd_models.hpp"
#include "cli/commands.hpp"
#include "endpoints/choose.hpp"
#include "endpoints/errors.hpp"
#include "endpoints/fetch.hpp"
#include "protocol/tunnel_server.hpp"
#include "ui/ui.hpp"

namespace harlune::cli {

namespace {

namespace bj = boost::json;
namespace ts = protocol::tunnel_server;

// Both requests of the report share this limit.
constexpr std::chrono::seconds kStatusTimeout{4};

std::string modeText(const config::Config& cfg) {
  return cfg.Anonymous() ? "anonymous (30-minute sessions)" : "authenticated (token configured)";
}

net::HttpRequest healthRequest(std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  return request;
}

}  // namespace

// `server` is taken by value so that the coroutine's own frame holds the text while it is
// suspended.
asio::awaitable<std::string> serverStatus(net::HttpClient& client, std::string server) {
  // A context of its own: the probe ends within the client's limit either way.
  Context probe = Context::root(co_await asio::this_coro::executor);
  net::HttpRequest request = healthRequest(config::HTTPBase(server) + std::string(ts::kHealthPath));
  auto response = co_await client.send(probe, std::move(request));
  if (!response) co_return "unreachable: " + response.error().message();
  const int status = response->status();
  response->close();  // only the status counts
  // Any answer below the limit counts as reachable, even an error such as 404: the probe asks
  // whether the server responds, not whether the path exists.
  if (status >= ts::kHealthyBelow) co_return "unhealthy (HTTP " + std::to_string(status) + ")";
  co_return "reachable";
}

// Every path fills `line`, but slug, name and url are set only at the end, once an endpoint was
// chosen. Callers can therefore take an empty slug as "none chosen" and find the reason in `line`.
asio::awaitable<EndpointStatus> endpointStatus(Context ctx, net::HttpClient& client, const config::Config& cfg) {
  EndpointStatus status;
  // Without a token there is no account to list, so the dash is given without a request.
  if (cfg.Token.empty()) {
    status.line = "-";
    co_return status;
  }
  auto listing = co_await endpoints::Fetch(ctx, client, cfg.Server, cfg.Token, build::Version);
  if (!listing) {
    const Error& e = listing.error();
    // A server without named endpoints is no failure here: its default endpoint is what would be
    // served.
    if (e.is(endpoints::ErrNotSupported())) status.line = "default (server has no named endpoints)";
    else if (e.is(endpoints::ErrTokenRejected())) status.line = "token rejected: run `harlune login`";
    else status.line = "unavailable: " + e.message();
    co_return status;
  }
  auto choice = endpoints::Choose(listing->Endpoints, cfg.Endpoint);
  if (!choice) {
    // This error carries the candidates, so their slugs can be offered to the user; any other
    // failed choice has only its message to show.
    if (const auto* pick = choice.error().as<endpoints::PickNeededError>()) {
      status.line = "not chosen yet: " + endpoints::SlugList(pick->Candidates) + " (pass --endpoint <slug>)";
    } else {
      status.line = choice.error().message();
    }
    co_return status;
  }
  const endpoints::Endpoint& e = choice->Endpoint;
  status.slug = e.Slug;
  status.name = e.Name;
  status.url = e.URL;
  status.line = e.Name + " (" + e.Slug + ") " + e.URL;
  co_return status;
}

asio::awaitable<int> cmdStatus(Context ctx, discovery::Manager& manager, const config::Config& cfg,
                               const std::string& configPath, std::ostream& out) {
  co_await manager.Scan(ctx);
  net::HttpClient client(ctx.executor(), net::HttpOptions{.totalTimeout = kStatusTimeout});
  const std::string server = co_await serverStatus(client, cfg.Server);
  const EndpointStatus endpoint = co_await endpointStatus(ctx, client, cfg);
  const std::vector<ui::ProviderInfo> providers = providerInfos(*manager.Providers());

  // The JSON form carries the endpoint's slug, name and url but not `line`, so when none was
  // chosen the three are empty strings and the reason appears only in the text form.
  if (cfg.JSON) {
    bj::object o;
    o.emplace("event", "status");
    o.emplace("version", build::Version);
    o.emplace("mode", modeText(cfg));
    o.emplace("name", cfg.Name);
    o.emplace("machineId", cfg.MachineID);
    o.emplace("server", cfg.Server);
    o.emplace("serverStatus", server);
    o.emplace("endpoint", endpoint.slug);
    o.emplace("endpointName", endpoint.name);
    o.emplace("endpointUrl", endpoint.url);
    // Keys are sorted on writing, so the order of the calls above does not shape the output.
    out << json::write(json::sorted_keys(o)) << "\n";
    // The providers follow as a record of their own, after the status object rather than inside
    // it.
    ui::New(out, /*json=*/true, /*color=*/false, /*verbose=*/false)->Providers(providers);
    co_return 0;
  }

  // What the server sent is escaped so that it cannot drive the terminal.
  out << "Version     " << build::Version << "\n"
      << "Mode        " << modeText(cfg) << "\n"
      << "Machine     " << cfg.Name << " (" << cfg.MachineID << ")\n"
      << "Server      " << cfg.Server << " [" << text::terminal_safe(server) << "]\n"
      << "Endpoint    " << text::terminal_safe(endpoint.line) << "\n"
      << "Config      " << configPath << "\n\n";
  ui::New(out, /*json=*/false, ui::ColorEnabled(STDOUT_FILENO), /*verbose=*/true)->Providers(providers);
  out << "\n(The tunnel runs in the foreground: use `harlune` to connect.)\n";
  co_return 0;
}

asio::awaitable<int> runStatus(Invocation& in) {
  co_return co_await cmdStatus(in.ctx, in.manager, in.cfg, in.configPath, in.out);
}

}  // namespace harlune::cli
