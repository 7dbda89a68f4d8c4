// What the agent relies on from the tunnel server: its paths, the headers
// the agent sends, the HTTP statuses and WebSocket close codes it acts on,
// and the time limits of the exchange. Code talking to the server uses these
// names instead of repeating the literals.
#pragma once

#include <chrono>
#include <string_view>

namespace harlune::protocol::tunnel_server {

// Paths, appended to the server's HTTP base or WebSocket URL.
inline constexpr std::string_view kConnectPath = "/v1/agent/connect";      // WebSocket
inline constexpr std::string_view kEndpointsPath = "/v1/agent/endpoints";  // GET
inline constexpr std::string_view kAnonSessionsPath = "/v1/anon/sessions";  // POST
inline constexpr std::string_view kHealthPath = "/healthz";                 // GET, no headers

// Request headers. The handshake sends every one of them (also when empty),
// "x-endpoint" only while an endpoint is served.
inline constexpr std::string_view kHeaderToken = "x-token";
inline constexpr std::string_view kHeaderEndpoint = "x-endpoint";
inline constexpr std::string_view kHeaderMachineID = "x-machine-id";
inline constexpr std::string_view kHeaderMachineName = "x-machine-name";
inline constexpr std::string_view kHeaderCLIVersion = "x-cli-version";
inline constexpr std::string_view kHeaderUserAgent = "User-Agent";
inline constexpr std::string_view kHeaderAccept = "Accept";
inline constexpr std::string_view kHeaderContentType = "Content-Type";
inline constexpr std::string_view kHeaderRetryAfter = "Retry-After";  // seconds, on 429
// The User-Agent is this prefix followed by the version.
inline constexpr std::string_view kUserAgentPrefix = "harlune-cli/";
inline constexpr std::string_view kJSONType = "application/json";

// HTTP statuses of a refused handshake (and of the HTTP API where noted).
inline constexpr int kStatusUnauthorized = 401;  // bad token
inline constexpr int kStatusForbidden = 403;     // bad token
inline constexpr int kStatusPaymentRequired = 402;  // plan limit
inline constexpr int kStatusNotFound = 404;  // endpoint gone; no named endpoints when listing
inline constexpr int kStatusUpgradeRequired = 426;  // agent too old
inline constexpr int kStatusRequestTimeout = 408;   // listing: transient
inline constexpr int kStatusTooManyRequests = 429;  // listing: transient; anonymous session: refused
// The health probe counts every status below this as healthy.
inline constexpr int kHealthyBelow = 500;

// WebSocket close codes.
inline constexpr int kCloseNormal = 1000;  // the agent's own close
// The server's close codes are 4400 to 4429.
inline constexpr int kCloseServerFirst = 4400;
inline constexpr int kCloseServerLast = 4429;
inline constexpr int kCloseProtocolError = 4400;     // the server could not understand the agent
inline constexpr int kCloseBadToken = 4401;          // token rejected
inline constexpr int kClosePlanLimit = 4402;         // plan limit reached
inline constexpr int kCloseEndpointGone = 4404;      // endpoint deleted, disabled or not found
inline constexpr int kCloseDuplicateMachine = 4409;  // another process connected as this machine
inline constexpr int kCloseSessionExpired = 4410;    // the anonymous session expired
inline constexpr int kCloseUpgradeRequired = 4426;   // agent too old
inline constexpr int kCloseRateLimited = 4429;       // retry no sooner than kRateLimitedRetry

// Time limits.
inline constexpr std::chrono::seconds kHandshakeTimeout{20};  // whole WebSocket handshake
inline constexpr std::chrono::seconds kHelloAckTimeout{15};   // hello_ack after hello
inline constexpr std::chrono::seconds kRateLimitedRetry{30};  // least wait after close 4429

}  // namespace harlune::protocol::tunnel_server
