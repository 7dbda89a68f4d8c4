// harlune-relay, the self-hostable tunnel server: agents connect to it over
// WebSocket, and callers reach their machines' model servers through public
// URLs on it. One listener serves both: the agent API ("/v1/agent/connect",
// "/v1/agent/endpoints", "/v1/anon/sessions", "/healthz", "/readyz"), the
// public side ("/e/<endpoint slug>/..." and "/a/<anonymous session
// id>/...") and the browser chat page ("/chat").
//
// With "redis" configured the relay is one node of a fleet (see fleet.hpp):
// its workspace agents are known to every node, a request for a machine on
// another node is forwarded there, and a second listener (peerListen)
// serves the requests other nodes forward here. Anonymous sessions are the
// fleet's too (fleet_anon_store.hpp): one made at any node works through
// every node, its agent may connect to any node, and its limits hold across
// the fleet. Loop-thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/wait_group.hpp"
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "relay/anon_store.hpp"
#include "relay/config.hpp"
#include "relay/console.hpp"
#include "relay/relay_metrics.hpp"
#include "relay/routing.hpp"
#include "relay/upload_pace.hpp"

namespace harlune::relay {

class AgentSession;
class Fleet;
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
    // In a fleet: how often this node writes its agents' load to Redis at most.
    std::chrono::milliseconds FleetLoadFlush{1'000};
  };

  Relay(asio::any_io_executor executor, Config config, Console& console);
  Relay(asio::any_io_executor executor, Config config, Console& console, Options options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds the listening socket (and reads the TLS files), and in a fleet
  // the peer listener. After it, Port() and PublicURL() are known.
  Error Listen();
  std::uint16_t Port() const;
  // The peer listener's port; 0 when the relay is not in a fleet.
  std::uint16_t PeerPort() const;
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
  // The relay's place in its fleet; null when it runs alone.
  const Fleet* FleetNode() const { return fleet_.get(); }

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
    Secret ConsumerToken;
    // The anonymous session could not be looked up (its store did not
    // answer): the caller gets 503, since nothing is known either way.
    Error LookupFailed;
  };

  asio::awaitable<void> serve(net::HttpExchange& ex);
  asio::awaitable<void> serveConnect(net::HttpExchange& ex);
  asio::awaitable<void> serveEndpointList(net::HttpExchange& ex);
  asio::awaitable<void> serveAnonSession(net::HttpExchange& ex);
  asio::awaitable<void> serveChatPage(net::HttpExchange& ex, std::string_view path);
  asio::awaitable<void> servePublic(net::HttpExchange& ex, PublicTarget target, std::string rest);
  asio::awaitable<void> relayRequest(net::HttpExchange& ex, const PublicTarget& target, std::string rest,
                                     RequestLine& line);

  // A public request refused: an error in the shape the caller's SDK
  // understands (its dialect's).
  struct Refusal {
    int Status = 0;
    std::string Code;
    std::string Message;
    bool RetryLater = false;  // busy: the caller may try again in a moment
    net::HeaderList Extra;    // more header fields
  };
  asio::awaitable<void> refuseCall(net::HttpExchange& ex, std::string_view dialect, Refusal refusal,
                                   RequestLine& line);
  // The refusal of an upload below the minimum rate (the connection closes after it).
  Refusal slowUpload(net::HttpExchange& ex, const Limits& limits) const;

  // A request on its way to the machine chosen for it, from the public side
  // or from another node of the fleet.
  struct Routed {
    RouteChoice Choice;
    std::string Method;
    std::string Path;           // path and query as the machine gets them (no API key)
    protocol::Headers Headers;  // as relayed (no credentials, no hop-by-hop fields)
    std::string_view Dialect;   // of the route: the shape of refusals
    // The route's family for the first-byte metric; empty where the request
    // was counted already (on the node that forwarded it).
    std::string_view Family;
    // The configuration it started under: its limits hold for all of it.
    std::shared_ptr<const Config> Snapshot;
    std::chrono::steady_clock::time_point Arrived;
    std::string Held;  // the body read so far
    bool BodyDone = false;  // Held is the whole body
  };
  // Serves `call` on `session`, this relay's agent: opens the stream, sends
  // the body beside the wait for the answer's head, streams the answer to
  // the caller and ends the stream whichever way it ends.
  asio::awaitable<void> callAgent(net::HttpExchange& ex, std::shared_ptr<AgentSession> session, Routed call,
                                  UploadPace& pace, RequestLine& line);
  // Writes the answer of an open stream to its caller as it arrives, and
  // notes in `line` how it ended.
  asio::awaitable<void> streamAnswer(net::HttpExchange& ex, AgentSession& session,
                                     const std::shared_ptr<RelayStream>& stream, Context ctx, RequestLine& line);
  // Serves `call` on a machine of another node: forwards it to that node's
  // peer listener, the body streamed from the caller and the answer
  // relayed back as it comes, under the same bounds as a local stream.
  asio::awaitable<void> forward(net::HttpExchange& ex, Routed call, UploadPace& pace, RequestLine& line);
  // The peer listener: requests other nodes forward to this node's agents.
  asio::awaitable<void> servePeer(net::HttpExchange& ex);
  Error listenPeers();
  // What each peer connection is served with: the public side's limits,
  // without its reserve for agents.
  net::HttpServerOptions peerHttpOptions() const;
  // Makes this relay a node of the fleet its configuration names, its
  // anonymous sessions the fleet's.
  void joinFleet();

  // Routing over this relay's machines, or the fleet's.
  asio::awaitable<Result<RouteChoice>> route(Context ctx, std::string target, std::string model, std::string dialect);
  asio::awaitable<std::vector<ModelEntry>> modelsOf(Context ctx, std::string target);
  asio::awaitable<std::size_t> onlineFor(Context ctx, std::string target);
  asio::awaitable<std::size_t> seenFor(Context ctx, std::string target);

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

  // Lets an agent whose hello arrived take its place in the routing table
  // (and in a fleet, the fleet's), or refuses it with the close code of the
  // limit it would pass. `grant` is empty for anonymous sessions;
  // `maxStreams` is what its hello_ack says.
  asio::awaitable<Error> admit(Context ctx, AgentSession& s, std::optional<Grant> grant, int maxStreams);
  // Closes this relay's agent `agentID` unless it is closing already.
  void closeAgent(const std::string& agentID, int code, std::string reason);
  // A name for a new agent connection, unique in the fleet.
  std::string newAgentID();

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
  net::HttpServerOptions httpOptions_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<net::Listener> metricsListener_;
  std::unique_ptr<net::Listener> peerListener_;  // in a fleet only
  std::unique_ptr<Fleet> fleet_;                 // in a fleet only
  // Anonymous sessions: in memory, or in a fleet the fleet's (it uses
  // fleet_'s Redis connection, so it goes first).
  std::unique_ptr<AnonStore> anon_;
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
