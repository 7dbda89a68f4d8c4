// The relay's scrape endpoint: its own listener (never the public one) and
// the figures read from the relay's state at each scrape.
#include "net/metrics_endpoint.hpp"
#include "relay/agent_session.hpp"
#include "relay/relay.hpp"

namespace harlune::relay {

Error Relay::listenMetrics() {
  if (config_->MetricsListen.empty()) return {};
  auto address = ParseMetricsListen(config_->MetricsListen);
  if (!address) return wrap(address.error(), "metricsListen");
  auto listener = net::open_metrics_listener(executor_, address->Address, address->Port);
  if (!listener) return wrap(listener.error(), "metrics listener");
  metricsListener_ = std::move(*listener);
  return {};
}

std::uint16_t Relay::MetricsPort() const { return metricsListener_ ? metricsListener_->port() : 0; }

std::string Relay::renderMetrics() {
  RelayGauges gauges;
  for (const auto& [id, session] : sessions_) {
    if (!session->Ready() || session->Ended()) continue;
    if (session->Info().Target.starts_with(kAnonPrefix.substr(1))) {
      ++gauges.AgentsAnonymous;
    } else {
      ++gauges.AgentsEndpoint;
    }
  }
  gauges.AnonSessionsLive = anon_->Live();
  return metrics_.Render(gauges);
}

}  // namespace harlune::relay
