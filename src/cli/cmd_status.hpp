// `harlune status`: what the agent would do if started now. One discovery
// pass, a health check of the tunnel server, the endpoint that would be
// served, then the report in text or JSON. It never fails: what could not be
// checked becomes words in the report.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <iosfwd>
#include <string>

#include "base/context.hpp"
#include "config/config.hpp"
#include "discovery/manager.hpp"
#include "net/http_client.hpp"

namespace harlune::cli {

// Always 0.
asio::awaitable<int> cmdStatus(Context ctx, discovery::Manager& manager, const config::Config& cfg,
                               const std::string& configPath, std::ostream& out);

// "reachable", "unhealthy (HTTP <status>)" for 5xx, or "unreachable: <why>".
// The probe is bounded by the client's limit, not by a context: an interrupt
// does not cut it short.
asio::awaitable<std::string> serverStatus(net::HttpClient& client, std::string server);

struct EndpointStatus {
  std::string line;  // the text form's "Endpoint" value
  std::string slug, name, url;  // the chosen endpoint; empty when none was chosen
};
// The endpoint that would be served, as `status` reports it.
asio::awaitable<EndpointStatus> endpointStatus(Context ctx, net::HttpClient& client, const config::Config& cfg);

}  // namespace harlune::cli
