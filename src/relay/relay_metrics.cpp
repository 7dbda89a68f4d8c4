/*
 * Counts what happens on the relay's public side and on its agent connections, and turns the
 * counts into the text of a scrape. The event methods add to counters and histograms that live as
 * long as the object, while the gauges are handed to the render step, which changes none of the
 * stored figures. Statuses of refusals and close codes pass through fixed tables first, so an
 * unexpected number lands in a shared label instead of starting a new series.
 */
#include "relay/relay_metrics.hpp"

#include <algorithm>

#include "base/process_figures.hpp"
#include "protocol/tunnel_server.hpp"

namespace harlune::relay {

namespace ts = protocol::tunnel_server;

namespace {

// Seconds: from a model list answered by the relay itself to a long
// generation.
const std::vector<double> kDurationBounds{0.005, 0.025, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};
// Finer than the duration bounds at the low end and ending at 60 seconds; a longer wait counts
// only in the histogram's overflow bucket.
const std::vector<double> kFirstByteBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// The reasons a refusal is counted under; any other status is "other".
constexpr int kRefusalReasons[] = {401, 403, 404, 408, 413, 429, 431, 503};
// A close code missing here is still counted, but under "other", so a new tunnel code needs an
// entry to get its own series.
constexpr int kCloseCodes[] = {1000, 1001, 1006, ts::kCloseProtocolError, ts::kCloseBadToken, ts::kClosePlanLimit,
                               ts::kCloseEndpointGone, ts::kCloseDuplicateMachine, ts::kCloseSessionExpired,
                               ts::kCloseUpgradeRequired, ts::kCloseRateLimited};
// What a connection that ended without a close frame is reported as (RFC 6455).
constexpr int kCloseAbnormal = 1006;

// Keeps the fraction: 250 ms becomes 0.25, where a cast to whole seconds would give 0.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Code 0 is mapped before the lookup, so it yields "1006" and shares a series with an explicit
// 1006.
std::string CloseCodeLabel(int code) {
  if (code == 0) code = kCloseAbnormal;
  if (std::find(std::begin(kCloseCodes), std::end(kCloseCodes), code) != std::end(kCloseCodes)) {
    return std::to_string(code);
  }
  return "other";
}

RelayMetrics::RelayMetrics()
    : Requests({"route", "dialect", "code"}),
      Duration({"route"}, prom::Histogram(kDurationBounds)),
      TimeToFirstByte({"route"}, prom::Histogram(kFirstByteBounds)),
      Refusals({"reason"}),
      AgentCloses({"code"}) {
  // Every reason shows from the start, at 0, so a rate over it has a base.
  for (int status : kRefusalReasons) Refusals.With({std::to_string(status)});
  // The loop covers only the numeric reasons; this spelling must match the fallback in Refused, or
  // the seeded series would stay at 0.
  Refusals.With({"other"});
}

void RelayMetrics::Request(std::string_view route, std::string_view dialect, int status,
                           std::chrono::nanoseconds duration, std::uint64_t bytesIn, std::uint64_t bytesOut) {
  // A request that ended before it had a status was one whose caller left.
  const std::string code = prom::StatusLabel(status == 0 ? 499 : status);
  // Label values go by position, in the order the constructor names them: route, dialect, code.
  Requests.With({route, dialect, code}).Add();
  Duration.With({route}).Observe(seconds(duration));
  BodyBytesIn.Add(bytesIn);
  BodyBytesOut.Add(bytesOut);
}

void RelayMetrics::FirstByte(std::string_view route, std::chrono::nanoseconds wait) {
  TimeToFirstByte.With({route}).Observe(seconds(wait));
}

// Touches only the refusal counter, not the request totals. A 429 counts under "429", a 500 under
// "other".
void RelayMetrics::Refused(int status) {
  const bool known =
      std::find(std::begin(kRefusalReasons), std::end(kRefusalReasons), status) != std::end(kRefusalReasons);
  Refusals.With({known ? std::to_string(status) : std::string("other")}).Add();
}

void RelayMetrics::AgentClosed(int code) { AgentCloses.With({CloseCodeLabel(code)}).Add(); }

std::string RelayMetrics::Render(const RelayGauges& gauges) const {
  prom::Writer w;
  // Built anew for each scrape, with both kinds set even at 0, so neither series vanishes when the
  // last agent of its kind leaves.
  prom::Family<prom::Gauge> agents({"kind"});
  agents.With({"endpoint"}).Set(static_cast<double>(gauges.AgentsEndpoint));
  agents.With({"anonymous"}).Set(static_cast<double>(gauges.AgentsAnonymous));
  w.Add("harlune_relay_agents_online", "Agents connected and accepted, by what they serve.", agents);
  w.Add("harlune_relay_streams_active", "Public requests with an open stream to an agent.",
        prom::Gauge{static_cast<double>(StreamsActive)});
  w.Add("harlune_relay_requests_total", "Public requests by route family, dialect and status code.", Requests);
  w.Add("harlune_relay_request_duration_seconds", "Time from a public request's head to the end of its answer.",
        Duration);
  w.Add("harlune_relay_time_to_first_byte_seconds",
        "Time from a public request's head to the head of the machine's answer.", TimeToFirstByte);
  w.Add("harlune_relay_request_body_bytes_total", "Request body bytes received from public callers.", BodyBytesIn);
  w.Add("harlune_relay_response_body_bytes_total", "Response body bytes sent to public callers.", BodyBytesOut);
  w.Add("harlune_relay_anonymous_sessions", "Anonymous sessions live now.",
        prom::Gauge{static_cast<double>(gauges.AnonSessionsLive)});
  w.Add("harlune_relay_anonymous_sessions_created_total", "Anonymous sessions created.", AnonSessionsCreated);
  w.Add("harlune_relay_refusals_total", "Requests the relay refused itself, by status.", Refusals);
  w.Add("harlune_relay_slow_callers_cut_total", "Answers cut off because their caller read too slowly.",
        SlowCallersCut);
  w.Add("harlune_relay_connections_dropped_total", "Connections closed at accept for passing a connection cap.",
        ConnectionsDropped);
  w.Add("harlune_relay_agent_connections_closed_total", "Agent connections that ended, by WebSocket close code.",
        AgentCloses);
  procfs::AddProcessFigures(w);
  return w.Text();
}

}  // namespace harlune::relay
