#include "tunnel/client.hpp"

#include <algorithm>

#include "discovery/manager.hpp"
#include "metrics/collector.hpp"
#include "net/http_client.hpp"
#include "protocol/host.hpp"
#include "tunnel/state.hpp"
#include "ui/ui.hpp"

namespace harlune::tunnel {

using namespace std::chrono_literals;

namespace {

// The limit of every request to the tunnel server's HTTP API.
constexpr std::chrono::milliseconds kHTTPTimeout = 20s;
// Redirects the API client follows, as an ordinary HTTP client does: a
// server that moved its API (301/308 for the listing, 307/308 for a session
// request, which keeps its method and body) is still reached. Credentials
// are not carried to another host.
constexpr int kHTTPRedirects = 10;
// How many streams a session admits before hello_ack names a limit.
constexpr int kDefaultMaxStreams = 64;
// How long an accepted connection must last for the backoff to start over.
constexpr std::chrono::seconds kDefaultStableAfter = 20s;

}  // namespace

Client::~Client() {
  if (wired) {
    wired->InFlight = nullptr;
    wired->Health = nullptr;
    if (Discovery) wired->Loaded = nullptr;
  }
}

void Client::defaults(asio::any_io_executor executor) {
  if (!Metrics) Metrics = metrics::NewCollector();
  if (!Proxy.Client) Proxy = proxy::New(executor);
  if (Backoff.empty()) Backoff = NewBackoff();
  if (!HTTPClient) {
    net::HttpOptions options;
    options.totalTimeout = kHTTPTimeout;
    options.maxRedirects = kHTTPRedirects;
    HTTPClient = std::make_shared<net::HttpClient>(executor, options);
  }
  if (MaxStreams == 0) MaxStreams = kDefaultMaxStreams;
  if (StableAfter.count() == 0) StableAfter = kDefaultStableAfter;
  if (!Sleep) Sleep = sleepCtx;

  // The collector reports this client's load, whoever made it.
  Metrics->InFlight = [this] { return static_cast<int>(inflight); };
  Metrics->Health = [this] {
    return std::string(draining ? protocol::kHealthDraining : protocol::kHealthHealthy);
  };
  if (Discovery) Metrics->Loaded = [d = Discovery] { return d->LoadedModels(); };
  wired = Metrics;
}

std::string Client::ScrapeText() {
  const double rate = Metrics && Metrics->Rate ? Metrics->Rate->Rate() : 0;
  return stats.Render(inflight, rate);
}

void Client::expireAnon() {
  removeAnonState(StatePath);
  UI->Info(kAnonExpiredMessage);
}

std::chrono::system_clock::time_point Client::wallNow() const {
  return timing.now ? timing.now() : std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point Client::monoNow() const {
  return timing.monotonic ? timing.monotonic() : std::chrono::steady_clock::now();
}

asio::awaitable<protocol::Hardware> Client::hardware(Context ctx) {
  // Measured once: later hellos of the run announce the same machine.
  if (!hw) hw = co_await Metrics->Hardware(ctx);
  co_return *hw;
}

asio::awaitable<protocol::Hello> Client::hello(Context ctx) {
  protocol::Hello h;
  h.MachineID = Cfg.MachineID;
  h.MachineName = Cfg.Name;
  h.CLIVersion = Version;
  h.OS = std::string(protocol::kHostOS);
  h.Arch = std::string(protocol::kHostArch);
  h.Hardware = co_await hardware(ctx);
  co_return h;
}

protocol::Providers Client::providersMsg() const {
  protocol::Providers msg;
  if (!Discovery) return msg;
  auto list = Discovery->Providers();
  for (const auto& p : *list) {
    protocol::Provider wire;
    wire.ProviderID = p.ID;
    wire.Dialects = p.Dialects;
    wire.Label = p.Label;
    for (const auto& name : p.Models) {
      bool loaded = std::find(p.Loaded.begin(), p.Loaded.end(), name) != p.Loaded.end();
      wire.Models.push_back(protocol::Model{name, loaded});
    }
    msg.List.push_back(std::move(wire));
  }
  return msg;
}

std::vector<ui::ProviderInfo> UIProviders(const std::vector<discovery::Provider>& providers) {
  std::vector<ui::ProviderInfo> out;
  out.reserve(providers.size());
  for (const auto& p : providers) {
    out.push_back(ui::ProviderInfo{p.ID, p.Label, p.BaseURL, p.Dialects, p.Models});
  }
  return out;
}

}  // namespace harlune::tunnel
