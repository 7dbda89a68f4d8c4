// What the relay counts for its scrape endpoint: requests on the public side
// by route family, dialect and status, their durations, body bytes,
// refusals, anonymous sessions, slow callers cut off and agent connections
// closed by close code. Every label value is one of a fixed set, whatever
// callers and agents send. Updated on the loop without locks. Pure logic.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/prometheus_text.hpp"

namespace harlune::relay {

// The figures read from the relay's state when a scrape comes.
struct RelayGauges {
  std::uint64_t AgentsEndpoint = 0;  // agents online serving endpoints
  std::uint64_t AgentsAnonymous = 0;  // ... and anonymous sessions
  std::uint64_t AnonSessionsLive = 0;
};

struct RelayMetrics {
  RelayMetrics();

  // A public request ended with `status` (0 or 499: the caller left).
  // `route` and `dialect` are RouteFamily's and RouteDialect's words.
  void Request(std::string_view route, std::string_view dialect, int status, std::chrono::nanoseconds duration,
               std::uint64_t bytesIn, std::uint64_t bytesOut);
  // A relayed answer's head went to its caller `wait` after the request came.
  void FirstByte(std::string_view route, std::chrono::nanoseconds wait);
  // The relay (or its HTTP server) refused a request with `status`.
  void Refused(int status);
  // An agent connection ended with this close code (0: no close frame).
  void AgentClosed(int code);

  // The scrape's text: these figures, the gauges and the process figures.
  std::string Render(const RelayGauges& gauges) const;

  prom::Family<prom::Counter> Requests;
  prom::Family<prom::Histogram> Duration;
  prom::Family<prom::Histogram> TimeToFirstByte;
  prom::Counter BodyBytesIn;
  prom::Counter BodyBytesOut;
  prom::Counter AnonSessionsCreated;
  prom::Family<prom::Counter> Refusals;
  prom::Counter SlowCallersCut;
  prom::Counter ConnectionsDropped;  // closed at accept: over a connection cap
  prom::Family<prom::Counter> AgentCloses;
  std::int64_t StreamsActive = 0;
};

// The close code as a label: those the tunnel gives a meaning, "1006" for
// a connection that ended without a close frame, else "other".
std::string CloseCodeLabel(int code);

}  // namespace harlune::relay
