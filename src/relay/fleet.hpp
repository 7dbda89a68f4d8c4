// A relay's place in a fleet of relays that share their routing through
// Redis. Each agent stays connected to one node; a caller may arrive at any
// node, which routes over its own machines and those of the other nodes and
// forwards the request to the node that holds the chosen one.
//
// What it keeps in Redis (through FleetStore): this node's lease and its
// agents' entries, renewed every third of a lease; each agent's load,
// published at most once per LoadFlush, never per request. What it keeps
// here: the machines of other nodes for the targets it serves requests for
// (FleetCache), loaded on a target's first request and then kept current by
// the events channel, so the hot path does not wait on Redis.
//
// When Redis cannot be reached the node goes on with its own agents: a new
// agent is let in here and written to Redis once it answers again; nothing
// of other nodes is known meanwhile (the cache is dropped with the
// subscription, since events are missed), so requests for their machines
// are refused with 503; no agent is dropped.
//
// A cached machine is at most about one lease out of date: a node that
// dies without leaving is dropped from the cache by the liveness check of
// each renewal (its node key expires one lease after its last renewal),
// and every change of a live node's agent comes as an event.
//
// Loop-thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/notifier.hpp"
#include "base/wait_group.hpp"
#include "net/http_client.hpp"
#include "redis/redis_link.hpp"
#include "relay/config.hpp"
#include "relay/fleet_cache.hpp"
#include "relay/fleet_store.hpp"
#include "relay/routing.hpp"

namespace harlune::relay {

class Console;

struct FleetOptions {
  // How often load changes are written to Redis at most; providers and
  // draining go at once.
  std::chrono::milliseconds LoadFlush{1'000};
  // The longest one Redis call may take before it counts as unreachable.
  std::chrono::milliseconds StoreWait{5'000};
  // How long a connection to another node stays pooled unused: below the
  // peers' keep-alive wait, so a pooled connection is never one the peer
  // is just closing.
  std::chrono::milliseconds PeerIdle{30'000};
};

class Fleet {
 public:
  // Closes one of this node's agents with `code` and `reason`: another node
  // asked for it (a newer connection of the machine arrived there).
  using CloseFn = std::function<void(const std::string& agentID, int code, std::string reason)>;

  // `local` is this node's own table; it and `console` must outlive the
  // fleet. `config` is checked (Finish) and enabled.
  Fleet(asio::any_io_executor executor, const FleetConfig& config, const RoutingTable& local, Console& console,
        CloseFn close, FleetOptions options = {});
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const std::string& NodeID() const { return config_.NodeID; }
  // What a forwarded request carries to prove it comes from the fleet.
  const std::string& Secret() const { return config_.SecretText; }
  // The connection to Redis is up now.
  bool RedisUp() const;
  // The fleet's events reach this node now: it can know other nodes' machines.
  bool Subscribed() const { return subscribed_; }

  // Keeps the node in the fleet until `ctx` ends: the Redis connection, the
  // events, the renewals and the load flushes. Then leaves the fleet (other
  // nodes drop this node's agents at once) and returns once every task of
  // the fleet has ended.
  asio::awaitable<void> Run(Context ctx);

  // ---- this node's agents

  // Takes a new agent of this node into the fleet: the plan's limit checked
  // and the entry written in one step (an error of FleetPlanLimitKind
  // refuses it). Returns the earlier connection of the same machine it
  // replaces, on whichever node; the store has told that node to close it.
  // When Redis cannot be reached the agent is let in all the same (nothing
  // replaced) and written to Redis once it answers again.
  asio::awaitable<Result<std::optional<FleetStore::Replaced>>> Attach(Context ctx, const MachineEntry& entry,
                                                                       int maxMachines);
  // The agent left this node; a no-op for one the fleet does not hold.
  void Detach(const MachineEntry& entry);
  // This node's table changed `agentID`'s entry; `soon`: publish it now.
  void EntryChanged(std::string_view agentID, bool soon);

  // ---- every node's machines

  // ChooseMachine over this node's machines of `target` and those of the
  // other nodes; RouteChoice::NodeID names the node of a machine elsewhere.
  // Waits on Redis only for a target not cached yet. When the other nodes'
  // machines cannot be known, a choice that found none here is NoMachine.
  asio::awaitable<Result<RouteChoice>> Route(Context ctx, std::string target, std::string model, std::string dialect);
  asio::awaitable<std::vector<ModelEntry>> Models(Context ctx, std::string target);
  asio::awaitable<std::size_t> Online(Context ctx, std::string target);
  // Machine ids ever seen for `target` in the fleet (this node's count when
  // Redis cannot tell).
  asio::awaitable<std::size_t> Seen(Context ctx, std::string target);
  // A machine of another node, as cached; null when unknown.
  const FleetMachine* Remote(std::string_view agentID) const { return cache_.Find(agentID); }

  // ---- forwarding

  // Where `nodeID`'s peer listener is; nullopt when the node is not alive
  // (or Redis cannot tell).
  asio::awaitable<std::optional<std::string>> PeerURL(Context ctx, std::string nodeID);
  // The one client of every forwarded request (connections pooled per node).
  net::HttpClient& Peers() { return peers_; }
  // A request is forwarded to `agentID` (+1), or ended (-1).
  void Forwarding(std::string_view agentID, int delta) { cache_.AddForwarding(agentID, delta); }
  // A peer said it does not hold `agentID`: its entry here is stale.
  void Forget(std::string_view agentID) { cache_.Remove(agentID); }
  // `target` is not served here any more (its anonymous session ended):
  // what is cached of its machines elsewhere goes.
  void ForgetTarget(std::string_view target) { cache_.DropTarget(target); }

  // ---- what else the node keeps in Redis

  // The node's one Redis connection, kept by Run, and where the fleet's
  // keys live: the fleet's anonymous sessions (FleetAnonSessions) use both.
  redis::RedisLink& Link() { return link_; }
  const std::string& KeyPrefix() const { return store_.Settings().KeyPrefix; }
  // The longest one Redis call may take before Redis counts as unreachable.
  std::chrono::milliseconds StoreWait() const { return options_.StoreWait; }

 private:
  enum class Presence { Attached, Pending };  // in Redis, or to be written there
  struct Loading;

  // Runs `task` as one of the fleet's tasks (Run waits for them); drops it
  // when the fleet is not running.
  void spawn(asio::awaitable<void> task);

  asio::awaitable<void> subscribe(Context ctx);
  asio::awaitable<void> renewals(Context ctx);
  asio::awaitable<void> flushes(Context ctx);
  asio::awaitable<void> linkUp(Context ctx);
  // One renewal: leases, entries Redis lost or never had, detaches it
  // missed, the liveness of the nodes in the cache.
  asio::awaitable<void> renew(Context ctx);
  asio::awaitable<void> attachAgain(Context ctx, std::string agentID);
  asio::awaitable<void> checkNodes(Context ctx);
  asio::awaitable<void> detach(MachineEntry entry);
  void replaced(const std::optional<FleetStore::Replaced>& earlier, std::string_view newer);

  void onEvent(const FleetEvent& event);
  void apply(const FleetEvent& event);
  asio::awaitable<void> reread(std::string agentID, std::string target, std::uint64_t seq);
  // Makes sure the other nodes' machines of `target` are cached; false when
  // they cannot be known now.
  asio::awaitable<bool> known(Context ctx, std::string target);
  // This node's machines of `target`, then (when `everyone`) the cached
  // ones of the other nodes: of equally busy machines, one here wins over
  // one a hop away. The pointers hold only until the next change.
  std::vector<const MachineEntry*> entriesOf(std::string_view target, bool everyone) const;
  void dropCache();
  void redisAttempt(const Error& err);

  asio::any_io_executor executor_;
  FleetConfig config_;
  const RoutingTable& local_;
  Console& console_;
  CloseFn close_;
  FleetOptions options_;
  redis::RedisLink link_;
  FleetStore store_;
  net::HttpClient peers_;

  // Set while Run runs: the context of the fleet's background tasks.
  std::optional<Context> ctx_;
  WaitGroup tasks_;

  // This node's agents in the fleet.
  std::map<std::string, Presence, std::less<>> agents_;
  // Agents that left while Redis could not be told.
  std::map<std::string, MachineEntry, std::less<>> leaving_;
  std::set<std::string, std::less<>> dirty_;  // entries to publish
  bool flushSoon_ = false;
  Notifier flushWake_;
  bool renewing_ = false;
  std::optional<bool> redisUp_;  // as last logged

  // Other nodes' machines.
  FleetCache cache_;
  bool subscribed_ = false;
  std::map<std::string, std::shared_ptr<Loading>, std::less<>> loading_;  // targets being read
  // Per agent, the sequence number of its latest Changed event: a reading
  // for an older one is dropped, the newer one's reading decides.
  std::map<std::string, std::uint64_t, std::less<>> lastEvent_;
  std::uint64_t eventSeq_ = 0;
  std::map<std::string, std::string, std::less<>> peerURLs_;  // node id -> peer URL
};

}  // namespace harlune::relay
