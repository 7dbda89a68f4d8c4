/*
 * Counts what happens on the tunnel and turns it into Prometheus text. Reconnect and Request add
 * to counters and a histogram as connections and requests end, and Render writes those totals
 * together with gauges built on the spot from State and its two arguments. Errors and provider
 * labels pass through ReconnectCause and ProviderKind first, which reduce them to a few fixed
 * words, so that hosts and ports do not become label values.
 */
#include "tunnel/agent_metrics.hpp"

#include "base/process_figures.hpp"
#include "discovery/candidates.hpp"
#include "net/websocket.hpp"
#include "tunnel/errors.hpp"

namespace harlune::tunnel {

namespace {

// Seconds: from a model list to a long generation.
const std::vector<double> kDurationBounds{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

constexpr std::string_view kStates[] = {kStateConnecting, kStateOnline, kStateReconnecting, kStateOffline};

// discovery's label for a server that is not Ollama and has no hint.
constexpr std::string_view kGenericKind = "model server";

}  // namespace

// The first match wins: a timeout is looked for only after the more specific kinds, and what fits
// none of them is "error".
std::string_view ReconnectCause(const Error& err) {
  if (!err) return "closed";
  if (err.is(errDrainedByServer())) return "drained";
  if (err.as<retryAfterError>()) return "rate_limited";
  if (err.as<net::CloseKind>()) return "server_closed";
  if (err.as<net::HandshakeStatusKind>() || err.as<httpStatusError>()) return "refused";
  if (is_timeout(err)) return "timeout";
  return "error";
}

// Without " (" find gives npos, and the whole label is taken as the kind. A kind not known here
// becomes "other" instead of opening a new series.
std::string ProviderKind(std::string_view label) {
  if (label.empty()) return "none";
  // discovery::providerLabel: the kind, then " (host:port)".
  std::string_view kind = label.substr(0, label.find(" ("));
  if (kind == "Ollama" || kind == kGenericKind) return std::string(kind);
  for (const auto& known : discovery::WellKnownPorts) {
    if (kind == known.hint) return std::string(kind);
  }
  return "other";
}

AgentMetrics::AgentMetrics() : Reconnects({"cause"}), Requests({"provider", "code"}), Duration(kDurationBounds) {}

void AgentMetrics::Reconnect(const Error& err) { Reconnects.With({ReconnectCause(err)}).Add(); }

void AgentMetrics::Request(std::string_view providerLabel, int status, std::chrono::nanoseconds duration,
                           std::int64_t tokens) {
  Requests.With({ProviderKind(providerLabel), prom::StatusLabel(status)}).Add();
  Duration.Observe(std::chrono::duration<double>(duration).count());
  // Tokens takes an unsigned amount: a negative count would wrap to a huge one, and zero has
  // nothing to add.
  if (tokens > 0) Tokens.Add(static_cast<std::uint64_t>(tokens));
}

std::string AgentMetrics::Render(std::int64_t streamsActive, double tokensPerSecond) const {
  prom::Writer w;
  prom::Family<prom::Gauge> state({"state"});
  // Every state is written, with 0 for those not current, so a scrape shows the old state drop. A
  // State outside kStates would leave all of them at 0.
  for (std::string_view s : kStates) state.With({s}).Set(s == State ? 1 : 0);
  w.Add("harlune_connection_state", "The tunnel connection's state: 1 for the current one.", state);
  w.Add("harlune_reconnects_total", "Tunnel connections that ended and were tried again, by cause.", Reconnects);
  w.Add("harlune_streams_active", "Relayed requests being served now.", prom::Gauge{static_cast<double>(streamsActive)});
  w.Add("harlune_requests_total", "Relayed requests by kind of local server and status code.", Requests);
  w.Add("harlune_request_duration_seconds", "Time to serve a relayed request.", Duration);
  w.Add("harlune_tokens_generated_total", "Tokens counted in the answers of relayed requests.", Tokens);
  w.Add("harlune_tokens_per_second", "Tokens per second over the last 30 seconds.", prom::Gauge{tokensPerSecond});
  procfs::AddProcessFigures(w);
  return w.Text();
}

}  // namespace harlune::tunnel
