#include "relay/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "net/metrics_endpoint.hpp"
#include "net/tls.hpp"
#include "protocol/flow_control.hpp"
#include "protocol/frame.hpp"
#include "protocol/tunnel_server.hpp"
#include "relay/agent_session.hpp"
#include "relay/agent_version.hpp"
#include "relay/caller_address.hpp"
#include "relay/chat_page.hpp"
#include "relay/fleet.hpp"
#include "relay/log_text.hpp"

namespace harlune::relay {

namespace bj = boost::json;
namespace ts = protocol::tunnel_server;

namespace {

constexpr std::string_view kServerName = "harlune-relay";
// Request bodies of the relay's own API (the anonymous-session request).
constexpr std::size_t kMaxAPIBody = 64 * 1024;
// How much of a caller's version text a refusal repeats.
constexpr std::size_t kVersionEchoBytes = 64;
// An agent's upgrade must complete within this.
constexpr std::chrono::seconds kAgentHandshake{10};
// Writes to an agent that take longer end its connection.
constexpr std::chrono::seconds kAgentWriteTimeout{30};
// On shutdown, how long agents have to leave after being asked to drain,
// and then to complete the close handshake.
constexpr std::chrono::seconds kAgentsLeave{2};
constexpr std::chrono::seconds kAgentsClose{1};
// The close reason of an agent whose token the relay no longer knows.
constexpr std::string_view kTokenRejected = "token rejected";

// The listener's caps on connections under `c`.
void connectionCaps(const Config& c, net::ListenOptions& options) {
  options.maxConnections = c.Limits.MaxConnections;
  // Behind a proxy every caller comes from the proxy's address.
  options.maxPerAddress = c.TrustProxy ? 0 : c.Limits.MaxConnectionsPerAddress;
  options.reserved = c.Limits.AgentConnectionReserve;
}

}  // namespace

Relay::Relay(asio::any_io_executor executor, Config config, Console& console)
    : Relay(std::move(executor), std::move(config), console, Options{}) {}

Relay::Relay(asio::any_io_executor executor, Config config, Console& console, Options options)
    : executor_(executor),
      config_(std::make_shared<const Config>(std::move(config))),
      console_(console),
      options_(std::move(options)),
      table_(NewMemoryRoutingTable()),
      publicInFlight_(executor),
      agentConnections_(executor) {
  if (!options_.Now) options_.Now = [] { return std::chrono::system_clock::now(); };
  if (config_->Fleet.Enabled()) joinFleet();
  if (!anon_) anon_ = NewMemoryAnonStore(config_->Anonymous, options_.Now);
  indexEndpoints();
  applyConnectionLimits();
  httpOptions_.serverName = std::string(kServerName);
  httpOptions_.onRefused = [this](int status) { metrics_.Refused(status); };
  // The slots kept for agents take only what agents ask for, so callers
  // cannot lock agents out.
  // An agent lists its workspace's endpoints before it connects, so that
  // listing is let in too, for a token the relay knows.
  httpOptions_.admitOnReserve = [this](const net::ServerRequest& r) {
    std::string_view target = r.target;
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view token = r.header(ts::kHeaderToken);
    bool known = workspaceByToken(token) != nullptr;
    // Anonymous agents only as far as the store knows them without waiting
    // (in a fleet, sessions this node has seen): nothing unknown gets in.
    if (r.webSocketUpgrade && path == ts::kConnectPath && !known && config_->Anonymous.Enabled) {
      known = anon_->KnowsAgentToken(token);
    }
    if (r.webSocketUpgrade) return path == ts::kConnectPath && known;
    return r.method == "GET" && path == ts::kEndpointsPath && known;
  };
}

Relay::~Relay() = default;

void Relay::indexEndpoints() {
  endpoints_.clear();
  for (const auto& w : config_->Workspaces) {
    for (const auto& e : w.Endpoints) endpoints_[text::to_lower(e.Slug)] = {&w, &e};
  }
}

void Relay::applyConnectionLimits() {
  // Each connection copies these when it is accepted: those open keep theirs.
  const Limits& limits = config_->Limits;
  httpOptions_.headTimeout = limits.HeadTimeout;
  httpOptions_.idleTimeout = limits.IdleTimeout;
  httpOptions_.maxHeadBytes = limits.MaxHeadBytes;
  httpOptions_.maxBodyBytes = static_cast<std::uint64_t>(limits.MaxBodyBytes);
  if (listener_) {
    net::ListenOptions caps;
    connectionCaps(*config_, caps);
    listener_->set_limits(caps.maxConnections, caps.maxPerAddress, caps.reserved);
  }
}

Relay::ReloadOutcome Relay::Reload(Config next) {
  ReloadOutcome out;
  const Config& running = *config_;
  // The socket stays bound where it is, and agents keep the public URLs
  // they were given: these keep their running values until a restart.
  if (next.Listen != running.Listen) out.RestartOnly.emplace_back("listen");
  if (next.PublicURL != running.PublicURL) out.RestartOnly.emplace_back("publicUrl");
  if (next.TLSCert != running.TLSCert || next.TLSKey != running.TLSKey) out.RestartOnly.emplace_back("tls");
  if (next.MetricsListen != running.MetricsListen) out.RestartOnly.emplace_back("metricsListen");
  // A node keeps its place in the fleet (its id, listener, Redis and the
  // secret its peers share) until it restarts.
  const FleetConfig& fleet = running.Fleet;
  if (next.Fleet.Redis != fleet.Redis) out.RestartOnly.emplace_back("redis");
  if (next.Fleet.NodeID != fleet.NodeID) out.RestartOnly.emplace_back("nodeId");
  if (next.Fleet.PeerListen != fleet.PeerListen) out.RestartOnly.emplace_back("peerListen");
  if (next.Fleet.PeerURL != fleet.PeerURL) out.RestartOnly.emplace_back("peerUrl");
  if (!Same(next.Fleet.SecretDigest, fleet.SecretDigest)) out.RestartOnly.emplace_back("fleetSecret");
  if (next.Fleet.Lease != fleet.Lease) out.RestartOnly.emplace_back("fleetLease");
  next.Fleet = fleet;
  next.Listen = running.Listen;
  next.PublicURL = running.PublicURL;
  next.TLSCert = running.TLSCert;
  next.MetricsListen = running.MetricsListen;
  next.TLSKey = running.TLSKey;

  // One step on the loop: no request sees half of each configuration.
  config_ = std::make_shared<const Config>(std::move(next));
  indexEndpoints();
  applyConnectionLimits();
  anon_->Configure(config_->Anonymous);

  // An agent whose hello is still on its way is checked when it arrives.
  for (const auto& [agentID, grant] : grants_) {
    auto session = sessions_.find(agentID);
    if (session == sessions_.end() || !session->second->Ready()) continue;
    auto kept = recheck(grant);
    if (kept) continue;
    const auto* close = kept.error().as<net::CloseKind>();
    session->second->Close(close->code, close->reason);
    ++out.AgentsClosed;
  }
  return out;
}

Error Relay::Listen() {
  auto address = ParseListen(config_->Listen);
  if (!address) return address.error();
  net::ListenOptions options;
  options.address = address->Address;
  options.port = address->Port;
  connectionCaps(*config_, options);
  // Counted as anonymous sessions count callers: an IPv6 subscriber has a
  // whole /64 to connect from.
  options.addressKey = [](const std::string& ip) { return AddressKey(ip); };
  options.onDropped = [this] { metrics_.ConnectionsDropped.Add(); };
  if (!config_->TLSCert.empty()) {
    auto tls = net::tls_server_context(config_->TLSCert, config_->TLSKey);
    if (!tls) return tls.error();
    options.tls = *tls;
  }
  auto listener = net::Listener::open(executor_, options);
  if (!listener) return listener.error();
  listener_ = std::move(*listener);

  publicURL_ = config_->PublicURL;
  if (publicURL_.empty()) {
    // A wildcard address is no address to call; callers on this machine
    // can use the loopback one. Remote callers need publicUrl set.
    std::string host = address->Address;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    publicURL_ = std::string(options.tls ? "https://" : "http://") + host + ":" + std::to_string(listener_->port());
  }
  chatConnectSource_ = ConnectSource(publicURL_);
  if (Error err = listenMetrics()) return err;
  return listenPeers();
}

std::uint16_t Relay::Port() const { return listener_ ? listener_->port() : 0; }

asio::awaitable<void> Relay::Run(Context stop) {
  started_ = options_.Now();
  Context serving = Context::root(executor_);
  WaitGroup listening(executor_);
  asio::co_spawn(executor_,
                 [this, serving, hold = listening.hold()]() -> asio::awaitable<void> {
                   co_await listener_->run(serving, [this](Context ctx, net::Stream stream, net::PeerAddress peer) {
                     return net::serve_http(std::move(ctx), std::move(stream), std::move(peer), httpOptions_,
                                            [this](net::HttpExchange& ex) { return serve(ex); });
                   });
                 },
                 asio::detached);
  asio::co_spawn(executor_,
                 [this, serving, hold = listening.hold()]() -> asio::awaitable<void> { co_await anon_->Run(serving); },
                 asio::detached);
  if (metricsListener_) {
    asio::co_spawn(executor_,
                   [this, serving, hold = listening.hold()]() -> asio::awaitable<void> {
                     co_await net::serve_metrics(serving, *metricsListener_, [this] { return renderMetrics(); });
                   },
                   asio::detached);
  }
  if (fleet_) {
    // The fleet goes last: this node leaves it once its agents are closed.
    asio::co_spawn(executor_,
                   [this, serving, hold = listening.hold()]() -> asio::awaitable<void> { co_await fleet_->Run(serving); },
                   asio::detached);
    asio::co_spawn(executor_,
                   [this, serving, hold = listening.hold()]() -> asio::awaitable<void> {
                     co_await peerListener_->run(serving, [this](Context ctx, net::Stream stream, net::PeerAddress peer) {
                       return net::serve_http(std::move(ctx), std::move(stream), std::move(peer), peerHttpOptions(),
                                              [this](net::HttpExchange& ex) { return servePeer(ex); });
                     });
                   },
                   asio::detached);
  }
  std::string host = listener_->options().address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  console_.Listening(std::string(listener_->options().tls ? "https://" : "http://") + host + ":" +
                         std::to_string(listener_->port()),
                     publicURL_, ChatPageURL(publicURL_), config_->Anonymous.Enabled);
  if (peerListener_) {
    console_.Info("fleet node " + fleet_->NodeID() + ": peers forward to http://" +
                  net::FormatListenAddress(peerListener_->options().address, peerListener_->port()) + " (" +
                  config_->Fleet.PeerURL + "), Redis " + config_->Fleet.RedisServer.Redacted());
  }
  if (metricsListener_) {
    console_.Info("metrics on http://" +
                  net::FormatListenAddress(metricsListener_->options().address, metricsListener_->port()) +
                  std::string(net::kMetricsPath));
  }

  co_await stop.wait();
  draining_ = true;
  Context never = Context::root(executor_);
  console_.Info("shutting down: new requests get 503, running ones may finish");
  if (publicInFlight_.count() > 0) {
    co_await publicInFlight_.wait(never.with_timeout(config_->Limits.DrainTimeout));
  }
  // Agents finish what they still run and reconnect elsewhere; those still
  // here after that are closed.
  for (auto& [id, session] : sessions_) session->Drain();
  co_await agentConnections_.wait(never.with_timeout(kAgentsLeave));
  for (auto& [id, session] : sessions_) session->Close(1001, "relay shutting down");
  co_await agentConnections_.wait(never.with_timeout(kAgentsClose));
  serving.cancel();
  co_await listening.wait(never);
  console_.Info("stopped");
}

// ---- the relay's own API -------------------------------------------------

asio::awaitable<void> Relay::answer(net::HttpExchange& ex, int status, std::string body, net::HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Cache-Control", "no-store");
  co_await ex.respond(ex.context(), status, headers, body);
}

asio::awaitable<void> Relay::refuse(net::HttpExchange& ex, int status, std::string message) {
  metrics_.Refused(status);
  bj::object body;
  body["message"] = message;
  net::HeaderList none;
  co_await answer(ex, status, json::write(body), none);
}

std::string Relay::callerAddress(const net::HttpExchange& ex) const {
  if (config_->TrustProxy) {
    std::string_view forwarded = ex.request().header("x-forwarded-for");
    if (!forwarded.empty()) {
      auto comma = forwarded.rfind(',');
      std::string_view last = text::trim(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
      if (!last.empty()) return std::string(last);
    }
  }
  return ex.request().peer.ip;
}

const WorkspaceConfig* Relay::workspaceByToken(std::string_view token) const {
  const WorkspaceConfig* found = nullptr;
  // Every workspace is checked: the time taken does not depend on which.
  for (const auto& w : config_->Workspaces) {
    if (MatchesAny(token, w.AgentTokens)) found = &w;
  }
  return found;
}

std::string Relay::endpointURL(const EndpointConfig& e) const {
  return publicURL_ + std::string(kEndpointPrefix) + e.Slug;
}

asio::awaitable<void> Relay::serve(net::HttpExchange& ex) {
  const auto& request = ex.request();
  std::string_view target = request.target;
  bool endpoint = target.starts_with(kEndpointPrefix);
  if (endpoint || target.starts_with(kAnonPrefix)) {
    std::string_view prefix = endpoint ? kEndpointPrefix : kAnonPrefix;
    std::string_view after = target.substr(prefix.size());
    auto end = after.find_first_of("/?");
    std::string name(after.substr(0, end));
    std::string rest(end == std::string_view::npos ? std::string_view() : after.substr(end));
    PublicTarget pt;
    pt.Prefix = std::string(prefix) + name;
    pt.Snapshot = config_;
    if (endpoint) {
      auto found = endpoints_.find(text::to_lower(name));
      if (found != endpoints_.end() && found->second.second->Enabled) {
        pt.Workspace = found->second.first;
        pt.Endpoint = found->second.second;
        pt.Key = "e/" + text::to_lower(name);
      }
    } else {
      auto anon = co_await anon_->ByID(ex.context(), name);
      if (!anon) {
        if (ex.context().done()) co_return;
        pt.LookupFailed = anon.error();
      } else if (*anon) {
        pt.Key = "a/" + (*anon)->ID;
        pt.ConsumerToken = (*anon)->ConsumerToken;
      }
    }
    co_await servePublic(ex, std::move(pt), std::move(rest));
    co_return;
  }

  std::string_view path = target.substr(0, target.find('?'));
  const std::string& method = request.method;
  if (path == ts::kHealthPath) {
    if (method != "GET" && method != "HEAD") {
      co_await refuse(ex, 405, "method not allowed");
    } else if (draining_) {
      co_await refuse(ex, 503, "shutting down");
    } else {
      net::HeaderList none;
      co_await answer(ex, 200, "{\"status\":\"ok\"}", none);
    }
  } else if (path == kReadyPath) {
    if (method != "GET" && method != "HEAD") {
      co_await refuse(ex, 405, "method not allowed");
    } else {
      // Plain if/else: g++ 12 mishandles conditional expressions with
      // temporaries inside a co_await.
      net::HeaderList none;
      if (draining_) {
        co_await answer(ex, 503, "{\"status\":\"draining\"}", none);
      } else {
        co_await answer(ex, 200, "{\"status\":\"ready\"}", none);
      }
    }
  } else if (path == ts::kConnectPath) {
    co_await serveConnect(ex);
  } else if (path == ts::kEndpointsPath) {
    co_await serveEndpointList(ex);
  } else if (path == ts::kAnonSessionsPath) {
    co_await serveAnonSession(ex);
  } else if (path == kChatPath || path.starts_with(std::string(kChatPath) + "/")) {
    co_await serveChatPage(ex, path);
  } else {
    co_await refuse(ex, 404, "not found");
  }
}

asio::awaitable<void> Relay::serveEndpointList(net::HttpExchange& ex) {
  if (ex.request().method != "GET") {
    co_await refuse(ex, 405, "method not allowed");
    co_return;
  }
  const WorkspaceConfig* w = workspaceByToken(ex.request().header(ts::kHeaderToken));
  if (!w) {
    co_await refuse(ex, 401, "token rejected");
    co_return;
  }
  bj::array list;
  std::int64_t used = 0;
  for (const auto& e : w->Endpoints) {
    bj::object entry;
    entry["id"] = e.ID;
    entry["slug"] = e.Slug;
    entry["name"] = e.Name;
    if (!e.Description.empty()) entry["description"] = e.Description;
    entry["enabled"] = e.Enabled;
    entry["isDefault"] = e.IsDefault;
    entry["url"] = endpointURL(e);
    std::string key = "e/" + text::to_lower(e.Slug);
    bj::object machines;
    std::size_t online = co_await onlineFor(ex.context(), key);
    std::size_t seen = co_await seenFor(ex.context(), key);
    machines["online"] = online;
    machines["total"] = seen;
    entry["machines"] = std::move(machines);
    list.push_back(std::move(entry));
    if (!e.IsDefault) ++used;
  }
  bj::object limits;
  if (!w->Plan.Name.empty()) limits["plan"] = w->Plan.Name;
  limits["maxEndpoints"] = w->Plan.MaxEndpoints;
  limits["used"] = used;
  // Endpoints are made in the configuration file, not through this API.
  limits["canCreate"] = false;
  bj::object body;
  body["endpoints"] = std::move(list);
  body["limits"] = std::move(limits);
  net::HeaderList none;
  co_await answer(ex, 200, json::write(body), none);
}

asio::awaitable<void> Relay::serveAnonSession(net::HttpExchange& ex) {
  RequestLine line{.Method = ex.request().method, .Path = std::string(ts::kAnonSessionsPath)};
  auto started = std::chrono::steady_clock::now();
  auto done = [&](int status) {
    line.Status = status;
    line.Duration = std::chrono::steady_clock::now() - started;
    console_.Request(line);
  };
  if (ex.request().method != "POST") {
    co_await refuse(ex, 405, "method not allowed");
    co_return done(405);
  }
  if (!config_->Anonymous.Enabled) {
    co_await refuse(ex, 403, "anonymous sessions are turned off on this relay; ask its operator for an agent token");
    co_return done(403);
  }
  if (draining_) {
    co_await refuse(ex, 503, "the relay is shutting down");
    co_return done(503);
  }
  std::string text;
  for (;;) {
    auto piece = co_await ex.read_body(ex.context());
    if (!piece) {
      if (piece.error().as<net::BodyTooLargeKind>() || text.size() > kMaxAPIBody) {
        co_await refuse(ex, 413, "request body too large");
        co_return done(413);
      }
      co_return done(499);
    }
    if (piece->empty()) break;
    text.append(*piece);
    line.BytesIn += piece->size();
    if (text.size() > kMaxAPIBody) {
      co_await refuse(ex, 413, "request body too large");
      co_return done(413);
    }
  }
  // The version is only checked, never kept.
  std::string machineID, cliVersion;
  if (!text::trim(text).empty()) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
      co_await refuse(ex, 400, "the body must be a JSON object");
      co_return done(400);
    }
    const auto& object = parsed->get_object();
    if (const auto* v = json::find(object, "machineId"); v && v->is_string()) machineID = std::string(v->get_string());
    if (const auto* v = json::find(object, "cliVersion"); v && v->is_string()) cliVersion = std::string(v->get_string());
  }
  if (VersionBelow(cliVersion, config_->MinAgentVersion)) {
    // Messages are built before the co_await: g++ 12 mishandles
    // conditional expressions with temporaries inside one.
    std::string shown = cliVersion.empty() ? std::string("(unknown version)") : AgentText(cliVersion, kVersionEchoBytes);
    std::string why = "harlune " + shown +
                      " is older than this relay accepts (" + config_->MinAgentVersion + ")";
    co_await refuse(ex, 426, std::move(why));
    co_return done(426);
  }
  std::string address = callerAddress(ex);
  auto created = co_await anon_->Create(ex.context(), address, machineID);
  if (!created) {
    // Both refusals say when a place frees up: 429 when this caller holds
    // its share, 503 when the relay holds its most.
    const auto* limit = created.error().as<AnonLimitKind>();
    const auto* full = created.error().as<AnonFullKind>();
    if (limit || full) {
      int status = limit ? 429 : 503;
      auto retryAfter = limit ? limit->RetryAfter : full->RetryAfter;
      net::HeaderList headers{{"Retry-After", std::to_string(retryAfter.count())}};
      metrics_.Refused(status);
      bj::object body;
      body["message"] = created.error().message();
      co_await answer(ex, status, json::write(body), headers);
      co_return done(status);
    }
    if (created.error().as<AnonBadRequestKind>()) {
      co_await refuse(ex, 400, created.error().message());
      co_return done(400);
    }
    if (ex.context().done()) co_return done(499);
    // Why, for the operator: the caller learns only that it failed.
    line.Note = created.error().message();
    if (created.error().as<AnonUnavailableKind>()) {
      co_await refuse(ex, 503, std::string(kAnonUnavailableMessage));
      co_return done(503);
    }
    co_await refuse(ex, 500, "could not create a session");
    co_return done(500);
  }
  const AnonRecord& record = created->Record;
  metrics_.AnonSessionsCreated.Add();
  bj::object body;
  body["sessionId"] = record.ID;
  body["publicUrl"] = publicURL_ + std::string(kAnonPrefix) + record.ID;
  body["consumerToken"] = created->ConsumerToken;
  body["agentToken"] = created->AgentToken;
  body["expiresAt"] = format_rfc3339_utc(record.ExpiresAt);
  console_.Info("anonymous session " + record.ID + " for " + record.AddressKey + " until " +
                format_local_clock(record.ExpiresAt));
  net::HeaderList none;
  co_await answer(ex, 201, json::write(body), none);
  done(201);
}

Result<const WorkspaceConfig*> Relay::recheck(const Grant& grant) const {
  const WorkspaceConfig* workspace = nullptr;
  for (const auto& w : config_->Workspaces) {
    if (w.ID == grant.WorkspaceID) workspace = &w;
  }
  bool held = false;
  if (workspace) {
    for (const Secret& token : workspace->AgentTokens) held |= Same(token, grant.Token);
  }
  if (!held) {
    return fail(Error::with(net::CloseKind{ts::kCloseBadToken, std::string(kTokenRejected)},
                            "the agent token is no longer one of workspace " + grant.WorkspaceID));
  }
  auto found = endpoints_.find(grant.Slug);
  if (found == endpoints_.end() || found->second.first != workspace) {
    std::string why = "endpoint " + grant.Slug + " was removed";
    return fail(Error::with(net::CloseKind{ts::kCloseEndpointGone, why}, why));
  }
  if (!found->second.second->Enabled) {
    std::string why = "endpoint " + grant.Slug + " is disabled";
    return fail(Error::with(net::CloseKind{ts::kCloseEndpointGone, why}, why));
  }
  return workspace;
}

asio::awaitable<void> Relay::serveChatPage(net::HttpExchange& ex, std::string_view path) {
  const std::string& method = ex.request().method;
  auto asset = FindChatAsset(path);
  if (!asset) {
    co_await refuse(ex, 404, "not found");
  } else if (method != "GET" && method != "HEAD") {
    co_await refuse(ex, 405, "method not allowed");
  } else {
    // The page's own headers: unlike relayed answers it is not sandboxed,
    // since its script has to run.
    net::HeaderList headers = ChatHeaders(*asset, chatConnectSource_);
    co_await ex.respond(ex.context(), 200, headers, asset->Body);
  }
}

asio::awaitable<Error> Relay::admit(Context ctx, AgentSession& s, std::optional<Grant> grant, int maxStreams) {
  const AgentInfo& info = s.Info();
  // The configuration may have changed since the handshake.
  const WorkspaceConfig* workspace = nullptr;
  if (grant) {
    auto kept = recheck(*grant);
    if (!kept) co_return kept.error();
    workspace = *kept;
  }
  // Limits are checked again here, where the machine takes its place: the
  // check at the handshake cannot see connections whose hellos are still on
  // their way. A machine reconnecting replaces itself and takes no new place.
  const std::int64_t others = static_cast<std::int64_t>(table_->OnlineInScope(info.Scope)) -
                             static_cast<std::int64_t>(table_->Connections(info.Scope, info.MachineID));
  const std::int64_t maxMachines = workspace ? workspace->Plan.MaxMachines : 0;
  auto planLimit = [maxMachines] {
    return Error::with(net::CloseKind{ts::kClosePlanLimit, "plan limit reached"},
                       "plan limit reached: " + std::to_string(maxMachines) + " machine(s) online");
  };
  auto oneMachine = [] {
    return Error::with(net::CloseKind{ts::kClosePlanLimit, "an anonymous session serves one machine"},
                       "an anonymous session serves one machine");
  };
  if (workspace && maxMachines > 0 && others >= maxMachines) co_return planLimit();
  if (!workspace && others > 0) co_return oneMachine();
  MachineEntry entry;
  entry.AgentID = info.AgentID;
  entry.Target = info.Target;
  entry.Scope = info.Scope;
  entry.MachineID = info.MachineID;
  entry.MachineName = info.MachineName;
  entry.MaxStreams = maxStreams;
  // In a fleet the plan counts the machines of every node, in one atomic
  // check-and-attach; an anonymous session's plan is one machine, so its
  // machine online at another node refuses this one (the session's machine
  // reconnecting replaces itself instead, on whichever node it was).
  if (fleet_) {
    const int limit = workspace ? static_cast<int>(maxMachines) : 1;
    auto attached = co_await fleet_->Attach(ctx, entry, limit);
    if (!attached) {
      if (!attached.error().as<FleetPlanLimitKind>()) co_return attached.error();
      if (workspace) co_return planLimit();
      co_return oneMachine();
    }
    // Checked again after the wait: the configuration may have changed.
    if (grant) {
      if (auto kept = recheck(*grant); !kept) {
        fleet_->Detach(entry);
        co_return kept.error();
      }
    }
    if (*attached && (*attached)->NodeID == fleet_->NodeID()) {
      closeAgent((*attached)->AgentID, ts::kCloseDuplicateMachine, std::string(kReplacedReason));
    }
  }
  if (auto previous = table_->Attach(std::move(entry))) {
    closeAgent(*previous, ts::kCloseDuplicateMachine, std::string(kReplacedReason));
  }
  co_return Error{};
}

void Relay::closeAgent(const std::string& agentID, int code, std::string reason) {
  auto it = sessions_.find(agentID);
  // Told twice (by this node's table and by the fleet), it closes once.
  if (it == sessions_.end() || it->second->Ended() || it->second->CloseCode() != 0) return;
  it->second->Close(code, std::move(reason));
}

asio::awaitable<void> Relay::serveConnect(net::HttpExchange& ex) {
  const auto& request = ex.request();
  // One configuration for the whole handshake, whatever a reload does
  // meanwhile: the pointers below point into it.
  std::shared_ptr<const Config> config = config_;
  if (!request.webSocketUpgrade) {
    co_await refuse(ex, 400, "expected a WebSocket upgrade");
    co_return;
  }
  if (draining_) {
    co_await refuse(ex, 503, "the relay is shutting down");
    co_return;
  }
  AgentInfo info;
  info.MachineID = std::string(request.header(ts::kHeaderMachineID));
  info.MachineName = AgentText(request.header(ts::kHeaderMachineName));
  info.CLIVersion = std::string(request.header(ts::kHeaderCLIVersion));
  info.Address = callerAddress(ex);
  std::string token(request.header(ts::kHeaderToken));
  std::string slug(request.header(ts::kHeaderEndpoint));

  auto refused = [&](int status, std::string why) {
    // Nothing is known of this agent yet: what it sent is cut to size.
    AgentLine line{.Event = "refused", .Machine = info.MachineName, .MachineID = AgentText(info.MachineID),
                   .Target = slug.empty() ? std::string() : "e/" + AgentText(slug), .Address = AgentText(info.Address),
                   .Version = AgentText(info.CLIVersion), .Detail = std::to_string(status) + " " + why};
    console_.Agent(line);
    return refuse(ex, status, std::move(why));
  };

  const WorkspaceConfig* workspace = token.empty() ? nullptr : workspaceByToken(token);
  std::optional<AnonRecord> anon;
  bool anonExpired = false;
  if (!workspace && !token.empty() && config->Anonymous.Enabled) {
    auto match = co_await anon_->ByAgentToken(ex.context(), token);
    if (!match) {
      // Nothing is known of the token either way: the agent tries again.
      if (ex.context().done()) co_return;
      co_await refused(503, std::string(kAnonUnavailableMessage));
      co_return;
    }
    anon = std::move(match->Live);
    anonExpired = match->Expired;
  }
  if (!workspace && !anon && !anonExpired) {
    co_await refused(401, "the agent token was not recognised");
    co_return;
  }
  if (info.MachineID.empty()) {
    co_await refused(400, "missing x-machine-id");
    co_return;
  }
  if (VersionBelow(info.CLIVersion, config->MinAgentVersion)) {
    std::string why = "this relay needs harlune " + config->MinAgentVersion + " or newer";
    co_await refused(426, std::move(why));
    co_return;
  }

  net::WebSocketOptions wsOptions;
  wsOptions.headers = {{"Server", std::string(kServerName)}};
  wsOptions.handshakeTimeout = kAgentHandshake;
  wsOptions.maxMessageSize = protocol::kMaxMessageBytes;
  wsOptions.writeTimeout = kAgentWriteTimeout;

  if (anonExpired) {
    // The agent learns that its session is over, which ends it quietly,
    // rather than that its token is wrong, which would make it ask again.
    auto ws = co_await ex.accept_websocket(ex.context(), wsOptions);
    if (ws) {
      metrics_.AgentClosed(ts::kCloseSessionExpired);
      co_await (*ws)->close(ex.context().with_timeout(std::chrono::seconds(2)), ts::kCloseSessionExpired, "session expired");
    }
    co_return;
  }

  std::optional<Grant> grant;
  if (workspace) {
    const EndpointConfig* chosen = nullptr;
    if (slug.empty()) {
      for (const auto& e : workspace->Endpoints) {
        if (e.IsDefault) chosen = &e;
      }
    } else if (auto found = endpoints_.find(text::to_lower(slug)); found != endpoints_.end() &&
                                                                     found->second.first == workspace) {
      chosen = found->second.second;
    }
    if (!chosen || !chosen->Enabled) {
      std::string why = chosen ? "endpoint " + chosen->Slug + " is disabled" : "no such endpoint in this workspace";
      co_await refused(404, std::move(why));
      co_return;
    }
    grant = Grant{workspace->ID, text::to_lower(chosen->Slug), SecretOf(token)};
    info.Scope = "w/" + workspace->ID;
    info.Target = "e/" + grant->Slug;
    info.PublicURL = endpointURL(*chosen);
    if (workspace->Plan.MaxMachines > 0) {
      // A machine reconnecting replaces itself and takes no new place.
      std::int64_t online = static_cast<std::int64_t>(table_->OnlineInScope(info.Scope)) -
                            static_cast<std::int64_t>(table_->Connections(info.Scope, info.MachineID));
      if (online >= workspace->Plan.MaxMachines) {
        std::string why = "plan limit reached: " + std::to_string(workspace->Plan.MaxMachines) + " machine(s) online";
        co_await refused(402, std::move(why));
        co_return;
      }
    }
  } else {
    if (info.MachineID.size() > kMaxMachineIDBytes) {
      std::string why = "x-machine-id must be at most " + std::to_string(kMaxMachineIDBytes) + " bytes";
      co_await refused(400, std::move(why));
      co_return;
    }
    // The first machine to connect (or the one the session was asked for)
    // keeps the session, on every node; another is refused as a plan limit
    // would refuse it.
    auto claimed = co_await anon_->ClaimMachine(ex.context(), anon->ID, info.MachineID);
    if (!claimed) {
      if (ex.context().done()) co_return;
      co_await refused(503, std::string(kAnonUnavailableMessage));
      co_return;
    }
    if (!*claimed) {
      co_await refused(402, "an anonymous session serves one machine, and this session serves another");
      co_return;
    }
    info.Scope = info.Target = "a/" + anon->ID;
    info.PublicURL = publicURL_ + std::string(kAnonPrefix) + anon->ID;
    info.ExpiresAt = anon->ExpiresAt;
  }

  // Our own agents offer per-stream flow control; the 101 takes it up with
  // the window each stream gets, unless the configuration turned it off.
  std::optional<std::uint64_t> flowWindow;
  std::uint64_t window = std::min(config->Limits.StreamBufferBytes, protocol::kMaxWindow);
  if (config->Limits.FlowControl && window >= protocol::kMinWindow &&
      protocol::OffersFlowControl(request.header(protocol::kFlowControlHeader))) {
    flowWindow = window;
    wsOptions.headers.emplace_back(std::string(protocol::kFlowControlHeader), protocol::FlowControlAnswer(*flowWindow));
  }

  auto ws = co_await ex.accept_websocket(ex.context(), wsOptions);
  if (!ws) co_return;
  auto hold = agentConnections_.hold();
  info.AgentID = newAgentID();
  SessionSettings settings;
  settings.MaxStreams = config->Limits.MaxStreams;
  settings.MaxBodyBytes = config->Limits.MaxBodyBytes;
  settings.Heartbeat = config->Limits.HeartbeatInterval;
  settings.MetricsInterval = config->Limits.MetricsInterval;
  settings.HelloTimeout = config->Limits.HelloTimeout;
  settings.StreamBufferBytes = config->Limits.StreamBufferBytes;
  settings.FlowWindow = flowWindow;
  settings.QueueWait = options_.QueueWait;
  settings.Now = options_.Now;
  // From here on the agent answers to the running configuration (admit,
  // Reload), not to this one.
  workspace = nullptr;
  config.reset();
  std::string agentID = info.AgentID;
  const int maxStreams = settings.MaxStreams;
  auto session = std::make_shared<AgentSession>(
      executor_, std::move(*ws), std::move(info), std::move(settings), *table_, console_,
      [this, grant, maxStreams](Context ctx, AgentSession& s) { return admit(std::move(ctx), s, grant, maxStreams); });
  sessions_[agentID] = session;
  if (grant) grants_[agentID] = *grant;
  co_await session->Run(ex.context());
  metrics_.AgentClosed(session->CloseCode());
  sessions_.erase(agentID);
  grants_.erase(agentID);
  if (fleet_) {
    if (auto entry = table_->Machine(agentID)) fleet_->Detach(*entry);
  }
  table_->Detach(agentID);
}

}  // namespace harlune::relay
