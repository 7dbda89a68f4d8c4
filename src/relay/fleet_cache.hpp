// What a fleet node knows of the machines other nodes hold, for the targets
// it serves requests for: loaded from Redis on a target's first request,
// then kept current by the fleet's events, so that choosing a machine never
// waits on Redis once a target is known. A machine's load is what its node
// last published, or the requests this node forwards to it now if those
// are more: a burst from here is seen at once, and this node's own forwards
// are not counted twice once their node has published them. Pure data; the
// Fleet does the reading and listening. Loop-thread only.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "relay/fleet_store.hpp"

namespace harlune::relay {

class FleetCache {
 public:
  bool Has(std::string_view target) const;
  // What is known of `target` is `machines` from now on.
  void Load(std::string_view target, const std::vector<FleetMachine>& machines);
  // A machine read again: replaces or adds its entry when its target is
  // cached; otherwise nothing.
  void Put(const FleetMachine& machine);
  void Remove(std::string_view agentID);
  // Every machine of `nodeID` (a node that left or whose lease ran out).
  void DropNode(std::string_view nodeID);
  // `target` is read again on its next request.
  void DropTarget(std::string_view target);
  void Clear();

  // The machines of `target`, in agent id order. The pointers are valid
  // until the cache next changes: use them before any wait.
  std::vector<const MachineEntry*> Entries(std::string_view target) const;
  std::size_t Online(std::string_view target) const;
  const FleetMachine* Find(std::string_view agentID) const;
  // The nodes of the cached machines.
  std::vector<std::string> Nodes() const;

  // Requests forwarded from here to `agentID` now (+1 as one starts, -1 as
  // it ends). Kept while the agent is not cached too, so that an agent read
  // again meanwhile keeps its count.
  void AddForwarding(std::string_view agentID, int delta);

 private:
  struct Cached {
    FleetMachine Machine;
    int Published = 0;  // the load its node last wrote
  };
  void refreshActive(Cached& cached) const;
  void erase(std::map<std::string, Cached, std::less<>>::iterator it);

  std::map<std::string, Cached, std::less<>> agents_;                  // by agent id
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> targets_;  // target -> agent ids
  std::map<std::string, int, std::less<>> forwarding_;                 // agent id -> forwards in flight
};

}  // namespace harlune::relay
