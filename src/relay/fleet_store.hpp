// What a fleet of relays shares through Redis: which node is alive and
// where its peers reach it, which machine is connected to which node, what
// it serves and how busy it is, and the rules that must hold across nodes
// (a plan's machine limit, one connection per machine). Every key lives
// under a lease: the node key and its agents' entries have a time-to-live
// that the owning node renews, so a node that dies drops out within one
// lease. Changes are announced on one pub/sub channel (EventsChannel) so
// that each node's cache follows without asking.
//
// Keys, under KeyPrefix:
//   node:<node id>       string: the node's peer URL            (lease)
//   agent:<agent id>     hash: the machine entry and its node   (lease)
//   target:<target>      set: agent ids that serve the target
//   scope:<scope>        hash: machine id -> agent id
//   seen:<target>        set: machine ids seen for the target (endpoints,
//                        "e/...", only: anonymous sessions come and go)
// Sets and hashes may name agents whose lease ran out; readers skip and
// prune those. Writes that must hold together run as Lua scripts, which
// Redis runs atomically; events they publish are the JSON of
// EncodeFleetEvent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "redis/redis_link.hpp"
#include "relay/routing.hpp"

namespace harlune::relay {

struct FleetSettings {
  std::string NodeID;
  std::string PeerURL;  // how other nodes reach this one's peer listener
  std::chrono::milliseconds Lease{10'000};
  std::string KeyPrefix = "harlune:";
};

// A machine as the fleet knows it: its entry (AgentID unique in the fleet)
// and the node it is connected to.
struct FleetMachine {
  MachineEntry Entry;
  std::string NodeID;
};

// Kind of a refused Attach: `Max` machines other than this one are live in
// the scope.
struct FleetPlanLimitKind {
  int Max = 0;
};

// Kind of an error that names agents whose entries Redis no longer has
// (their lease ran out, or Redis lost its data): their owner attaches them
// again if it still holds them.
struct FleetEntryLostKind {
  std::vector<std::string> AgentIDs;
};

// What crosses the events channel.
struct FleetEvent {
  enum class Type {
    Changed,  // an agent attached or its entry changed: read it again
    Gone,     // an agent detached
    Close,    // the node holding AgentID must close it with Code and Reason
    NodeGone, // a node left on purpose (its agents are gone with it)
  };
  Type Kind = Type::Changed;
  std::string AgentID;
  std::string NodeID;
  std::string Target;  // Changed and Gone
  int Code = 0;        // Close
  std::string Reason;  // Close
};
std::string EncodeFleetEvent(const FleetEvent& e);
std::optional<FleetEvent> DecodeFleetEvent(std::string_view payload);

class FleetStore {
 public:
  FleetStore(redis::RedisLink& link, FleetSettings settings);

  const FleetSettings& Settings() const { return settings_; }
  std::string EventsChannel() const;

  // Renews the node's lease and those of `agentIDs` (its agents) in one
  // pipeline; writes the node key when it is missing (after Redis lost it).
  // Agents whose entries are gone are not written back: the call fails with
  // FleetEntryLostKind naming them, after renewing everything else.
  asio::awaitable<Error> Renew(Context ctx, const std::vector<std::string>& agentIDs);
  // Takes the node out at once (a clean shutdown): its key, and NodeGone.
  asio::awaitable<Error> Leave(Context ctx);

  // Check-and-attach, atomic across the fleet (one Lua script): fails with
  // FleetPlanLimitKind when `maxMachines` (> 0) live machines other than
  // `entry.MachineID` are in `entry.Scope`; else writes the entry under a
  // lease, adds it to its target and scope, records the machine as seen,
  // and returns the live agent the machine was connected as before, if any,
  // on whichever node (never `entry.AgentID` itself: attaching an agent
  // again after its entry was lost replaces nothing). That agent's node has
  // been sent a Close (`closeCode`, `closeReason`); a Changed event for the
  // new entry has been published.
  struct Replaced {
    std::string AgentID;
    std::string NodeID;
  };
  asio::awaitable<Result<std::optional<Replaced>>> Attach(Context ctx, const MachineEntry& entry, int maxMachines,
                                                          int closeCode, std::string closeReason);
  // Takes an entry out (its scope slot only while it still names this
  // agent) and publishes Gone.
  asio::awaitable<Error> Detach(Context ctx, const MachineEntry& entry);
  // Writes the fields that change (providers, metrics, active streams,
  // draining) and publishes Changed. An entry that is gone stays gone (no
  // partial entry without a lease is left behind): the call fails with
  // FleetEntryLostKind.
  asio::awaitable<Error> Update(Context ctx, const MachineEntry& entry);
  // Publishes a Close for `agentID` to the node that holds it.
  asio::awaitable<Error> RequestClose(Context ctx, std::string_view nodeID, std::string_view agentID, int code,
                                      std::string reason);

  // The live machines of `target`, in agent id order.
  asio::awaitable<Result<std::vector<FleetMachine>>> Machines(Context ctx, std::string_view target);
  // One live machine; nullopt when its lease ran out or it detached.
  asio::awaitable<Result<std::optional<FleetMachine>>> Machine(Context ctx, std::string_view agentID);
  // Machine ids ever seen for `target` (since Redis last lost its data).
  asio::awaitable<Result<std::size_t>> Seen(Context ctx, std::string_view target);
  // The peer URL of a live node; nullopt when its lease ran out.
  asio::awaitable<Result<std::optional<std::string>>> PeerURL(Context ctx, std::string_view nodeID);

 private:
  std::string key(std::string_view kind, std::string_view name) const;

  redis::RedisLink& link_;
  FleetSettings settings_;
};

}  // namespace harlune::relay
