// The peer listener of a fleet node: requests other nodes forward to this
// node's agents, never on the public port. It serves only the fleet (the
// shared secret, compared in constant time) and only forwarded requests
// ("/peer/v1/agents/<agent>/providers/<provider>/..."); the forwarding node
// checked the caller's key and chose the machine, so what is left is to
// serve the request on the agent exactly as a local one.
#include "modelapi/request_path.hpp"
#include "modelapi/routes.hpp"
#include "relay/agent_session.hpp"
#include "relay/api_dialect.hpp"
#include "relay/caller_auth.hpp"
#include "relay/log_text.hpp"
#include "relay/peer_path.hpp"
#include "relay/relay.hpp"

namespace harlune::relay {

namespace {

// The answer to anyone without the fleet's secret.
constexpr std::string_view kNotAPeer = R"({"message":"this listener serves the relay's fleet only"})";

// How much of what a peer says of itself reaches the log.
constexpr std::size_t kPeerTextBytes = 64;

}  // namespace

Error Relay::listenPeers() {
  if (!fleet_) return {};
  auto address = ParseListen(config_->Fleet.PeerListen);
  if (!address) return wrap(address.error(), "peerListen");
  net::ListenOptions options;
  options.address = address->Address;
  options.port = address->Port;
  // Every connection comes from another node, each forwarded stream on one
  // of its own: no cap per address, and no slots kept for agents.
  options.maxConnections = config_->Limits.MaxConnections;
  options.onDropped = [this] { metrics_.ConnectionsDropped.Add(); };
  auto listener = net::Listener::open(executor_, options);
  if (!listener) return wrap(listener.error(), "peerListen");
  peerListener_ = std::move(*listener);
  return {};
}

std::uint16_t Relay::PeerPort() const { return peerListener_ ? peerListener_->port() : 0; }

net::HttpServerOptions Relay::peerHttpOptions() const {
  net::HttpServerOptions options = httpOptions_;
  options.admitOnReserve = nullptr;
  return options;
}

asio::awaitable<void> Relay::servePeer(net::HttpExchange& ex) {
  const net::ServerRequest& request = ex.request();
  // The secret first: without it nothing, not even which paths exist, is
  // told.
  std::string_view presented = request.header(kFleetSecretHeader);
  if (presented.empty() || !Same(SecretOf(presented), config_->Fleet.SecretDigest)) {
    metrics_.Refused(401);
    net::HeaderList headers{{std::string(kFleetMissHeader), std::string(kFleetMissSecret)}};
    std::string body(kNotAPeer);
    co_await answer(ex, 401, std::move(body), std::move(headers));
    co_return;
  }
  auto peer = ParsePeerTarget(request.target);
  if (!peer) {
    co_await refuse(ex, 404, "not found");
    co_return;
  }

  auto hold = publicInFlight_.hold();
  const auto started = std::chrono::steady_clock::now();
  RequestLine line;
  line.Method = request.method;
  line.Path = peer->Path.substr(0, peer->Path.find('?'));
  line.From = AgentText(request.header(kFleetNodeHeader), kPeerTextBytes) + " for " +
              AgentText(request.header(kFleetCallerHeader), kPeerTextBytes);
  auto parsed = proxy::parseRequestPath(peer->Path);
  const std::string_view dialect =
      RouteDialect(parsed ? std::string_view(parsed->decodedPath) : std::string_view(peer->Path), request.headers);

  Refusal no;
  std::shared_ptr<AgentSession> session;
  if (auto found = sessions_.find(peer->AgentID); found != sessions_.end()) session = found->second;
  if (draining_) {
    no.Status = 503, no.Message = "the relay is shutting down";
  } else if (!parsed || !proxy::AllowedPath(request.method, peer->Path)) {
    no.Status = 403, no.Code = "path_not_allowed", no.Message = "path not allowed";
  } else if (!session || !session->Ready() || session->Ended()) {
    // The forwarding node's view is out of date: it forgets the agent.
    no.Status = 503, no.Code = "no_machine", no.Message = "no machine is online for this URL";
    no.Extra.emplace_back(std::string(kFleetMissHeader), std::string(kFleetMissAgent));
  }
  if (session) {
    line.Target = session->Info().Target;
    line.Path = "/" + line.Target + line.Path;
  }
  if (no.Status != 0) {
    co_await refuseCall(ex, dialect, std::move(no), line);
  } else {
    // The request was counted where it arrived; here it is one more stream
    // on the agent.
    Routed call;
    call.Choice.AgentID = peer->AgentID;
    call.Choice.ProviderID = peer->ProviderID;
    call.Method = request.method;
    call.Path = std::move(peer->Path);
    call.Headers = RelayedHeaders(request.headers);
    call.Dialect = dialect;
    call.Snapshot = config_;
    call.Arrived = started;
    call.BodyDone = !request.has_body();
    const Limits& limits = call.Snapshot->Limits;
    UploadPace pace(limits.MinUploadBytesPerSecond, options_.UploadPaceWindow, started);
    co_await callAgent(ex, std::move(session), std::move(call), pace, line);
  }
  line.Duration = std::chrono::steady_clock::now() - started;
  console_.Request(line);
}

}  // namespace harlune::relay
