// What the agent counts for its scrape endpoint: the tunnel connection's
// state, reconnections by cause, relayed requests by provider and status,
// their durations and the tokens they produced. Every label value is one of
// a fixed set. A Client owns one; only the loop touches it. Pure logic.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/prometheus_text.hpp"

namespace harlune::tunnel {

// The states of the tunnel connection, as the state gauge names them.
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateOnline = "online";
inline constexpr std::string_view kStateReconnecting = "reconnecting";
inline constexpr std::string_view kStateOffline = "offline";

struct AgentMetrics {
  AgentMetrics();

  void SetState(std::string_view state) { State = state; }
  // A connection ended with `err` (as classified) and another follows.
  void Reconnect(const Error& err);
  // A relayed request ended. `providerLabel` is the provider's display
  // label (empty: no provider was found).
  void Request(std::string_view providerLabel, int status, std::chrono::nanoseconds duration, std::int64_t tokens);

  // The scrape's text: these figures, the streams served now, the token
  // rate and the process figures.
  std::string Render(std::int64_t streamsActive, double tokensPerSecond) const;

  std::string_view State = kStateOffline;
  prom::Family<prom::Counter> Reconnects;
  prom::Family<prom::Counter> Requests;
  prom::Histogram Duration;
  prom::Counter Tokens;
};

// Why a connection ended, as the reconnect counter names it: "closed",
// "drained", "rate_limited", "server_closed", "refused", "timeout" or
// "error".
std::string_view ReconnectCause(const Error& err);

// The kind of local server a provider label names ("Ollama", "vLLM", ...,
// "model server"); "none" for an empty label, "other" for one that is not
// among discovery's kinds.
std::string ProviderKind(std::string_view label);

}  // namespace harlune::tunnel
