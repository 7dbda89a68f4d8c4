// harlune-relay, the self-hostable tunnel server: agents connect to it over
// WebSocket, and callers reach their machines' model servers through public
// URLs on it. One listener serves both: the agent API ("/v1/agent/connect",
// "/v1/agent/endpoints", "/v1/anon/sessions", "/healthz", "/readyz"), the
// public side ("/e/<endpoint slug>/..." and "/a/<anonymous session
// id>/...") and the browser chat page ("/chat"). Loop-thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/wait_group.hpp"
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "relay/anon_sessions.hpp"
#include "relay/config.hpp"
#include "relay/console.hpp"
#include "relay/relay_metrics.hpp"
#include "relay/routing.hpp"

namespace harlune::relay {

class AgentSession;
struct RelayStream;

// Public paths: the prefixes before an endpoint's slug and an anonymous
// session's id.
inline constexpr std::string_view kEndpointPrefix = "/e/";
inline constexpr std::string_view kAnonPrefix = "/a/";
// Answers 200 while the relay takes requests and 503 once it drains, so a
// load balancer stops sending callers before the relay goes.
inline constexpr std::string_view kReadyPath = "/readyz";
// The most payload of one request-body frame to an agent: as large as the
// agent's message limit allows, because its body queue holds 64 frames and
// cannot slow the sender down; 64 of these hold a 64 MiB body.
inline constexpr std::size_t kBodyFramePayload = 1 << 20;

class Relay {
 public:
  struct Options {
    WallClock Now;  // empty: the system clock
    // Uploads over the held size are checked for their minimum rate once
    // per window.
    std::chrono::steady_clock::duration UploadPaceWindow = std::chrono::seconds(10);
    // How long a stream's message may wait behind others on its agent's
    // connection before that stream fails.
    std::chrono::milliseconds QueueWait{30'000};
  };

  Relay(asio::any_io_executor executor, Config config, Console& console);
  Relay(asio::any_io_executor executor, Config config, Console& console, Options options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds the listening socket (and reads the TLS files). After it, Port()
  // and PublicURL() are known.
  Error Listen();
  std::uint16_t Port() const;
  const std::string& PublicURL() const { return publicURL_; }

  // Serves until `stop` ends (SIGINT or SIGTERM), then drains: public
  // requests get 503, running ones may finish within the drain time-out,
  // agents are asked to drain and then closed. Returns when everything is
  // closed.
  asio::awaitable<void> Run(Context stop);

  // What a reload did.
  struct ReloadOutcome {
    // Settings that differ from the running ones but change only at a
    // restart ("listen", "publicUrl", "tls"); they keep their running values.
    std::vector<std::string> RestartOnly;
    // Agents closed because their token (4401) or endpoint (4404) is gone.
    std::size_t AgentsClosed = 0;
  };
  // Makes `next` (checked by Finish) the running configuration at once and
  // whole. Connected agents and callers stay; agents whose token left their
  // workspace are closed with 4401, those of an endpoint that is gone or
  // disabled with 4404. API keys, limits and anonymous-session settings
  // hold for the next request, connection or session; a request already
  // running keeps what it started with, and an agent keeps the stream limit
  // its hello_ack told it.
  ReloadOutcome Reload(Config next);

  // Observers for tests and benchmarks.
  std::size_t Agents() const { return sessions_.size(); }
  std::size_t PublicInFlight() const { return publicInFlight_.count(); }
  const RoutingTable& Table() const { return *table_; }
  const Config& Running() const { return *config_; }
  const RelayMetrics& Metrics() const { return metrics_; }
  // The scrape listener's port; 0 when MetricsListen is empty.
  std::uint16_t MetricsPort() const;

 private:
  // What a public path names.
  struct PublicTarget {
    std::string Key;     // the routing target; empty when the path names nothing live
    std::string Prefix;  // "/e/<slug>" or "/a/<id>" as the caller wrote it
    // The configuration the request started under: keeps Workspace and
    // Endpoint valid, and the request's limits fixed, across a reload.
    std::shared_ptr<const Config> Snapshot;
    const WorkspaceConfig* Workspace = nullptr;
    const EndpointConfig* Endpoint = nullptr;
    std::string AnonID;
    Secret ConsumerToken;
  };

  asio::awaitable<void> serve(net::HttpExchange& ex);
  asio::awaitable<void> serveConnect(net::HttpExchange& ex);
  asio::awaitable<void> serveEndpointList(net::HttpExchange& ex);
  asio::awaitable<void> serveAnonSession(net::HttpExchange& ex);
  asio::awaitable<void> serveChatPage(net::HttpExchange& ex, std::string_view path);
  asio::awaitable<void> servePublic(net::HttpExchange& ex, PublicTarget target, std::string rest);
  asio::awaitable<void> relayRequest(net::HttpExchange& ex, const PublicTarget& target, std::string rest,
                                     RequestLine& line);
  // Writes the answer of an open stream to its caller as it arrives, and
  // notes in `line` how it ended.
  asio::awaitable<void> streamAnswer(net::HttpExchange& ex, AgentSession& session,
                                     const std::shared_ptr<RelayStream>& stream, Context ctx, RequestLine& line);

  // A JSON answer; refusals of the agent API carry {"message":...}.
  asio::awaitable<void> answer(net::HttpExchange& ex, int status, std::string body, net::HeaderList headers);
  asio::awaitable<void> refuse(net::HttpExchange& ex, int status, std::string message);

  // What a workspace's agent was let in with, checked again when the
  // configuration changes.
  struct Grant {
    std::string WorkspaceID;
    std::string Slug;  // lower case
    Secret Token;
  };
  // The workspace that still lets `grant` in under the running
  // configuration, or the close (CloseKind 4401 or 4404) it gets instead.
  Result<const WorkspaceConfig*> recheck(const Grant& grant) const;

  // Lets an agent whose hello arrived take its place in the routing table,
  // or refuses it with the close code of the limit it would pass. `grant`
  // is null for anonymous sessions; `maxStreams` is what its hello_ack says.
  Error admit(AgentSession& s, const Grant* grant, int maxStreams);

  // The parts of the running configuration kept apart from it: the index of
  // endpoints and the limits of the HTTP server and the listener.
  void indexEndpoints();
  void applyConnectionLimits();

  std::string callerAddress(const net::HttpExchange& ex) const;
  const WorkspaceConfig* workspaceByToken(std::string_view token) const;
  std::string endpointURL(const EndpointConfig& e) const;
  // Binds the scrape listener when MetricsListen names one.
  Error listenMetrics();
  // One scrape's text.
  std::string renderMetrics();

  asio::any_io_executor executor_;
  // Replaced whole by Reload; whoever must see one configuration across a
  // wait keeps its own reference.
  std::shared_ptr<const Config> config_;
  Console& console_;
  Options options_;
  std::unique_ptr<RoutingTable> table_;
  AnonSessions anon_;
  net::HttpServerOptions httpOptions_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<net::Listener> metricsListener_;
  RelayMetrics metrics_;
  std::string publicURL_;
  std::string chatConnectSource_;  // where the chat page may fetch from
  std::chrono::system_clock::time_point started_;

  // Lower-case slug -> (workspace, endpoint) in *config_.
  std::map<std::string, std::pair<const WorkspaceConfig*, const EndpointConfig*>, std::less<>> endpoints_;
  std::map<std::string, std::shared_ptr<AgentSession>, std::less<>> sessions_;  // by agent id
  std::map<std::string, Grant, std::less<>> grants_;  // workspace agents by agent id
  std::uint64_t nextAgent_ = 1;
  bool draining_ = false;
  WaitGroup publicInFlight_;
  WaitGroup agentConnections_;
};

}  // namespace harlune::relay
