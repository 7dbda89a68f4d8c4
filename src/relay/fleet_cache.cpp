/*
 * Keeps two maps in step: machines by agent id, and for each target the set of its agent ids,
 * where a target's presence, even with an empty set, means it has been loaded. Load opens a
 * target, Put adds machines only to targets already open, and erase takes a machine out of both
 * maps. A third map counts the forwards in flight on its own, surviving reloads and Clear, and
 * refreshActive folds it into a machine's load.
 */
#include "relay/fleet_cache.hpp"

#include <algorithm>

namespace harlune::relay {

bool FleetCache::Has(std::string_view target) const { return targets_.find(target) != targets_.end(); }

void FleetCache::refreshActive(Cached& cached) const {
  auto it = forwarding_.find(cached.Machine.Entry.AgentID);
  int here = it == forwarding_.end() ? 0 : it->second;
  // Worked out from Published, not from the former Active, so the load can fall again: published 3
  // with 5 forwards gives 5, and 3 once the forwards are down to 2.
  cached.Machine.Entry.Active = std::max(cached.Published, here);
}

void FleetCache::erase(std::map<std::string, Cached, std::less<>>::iterator it) {
  if (auto target = targets_.find(it->second.Machine.Entry.Target); target != targets_.end()) {
    target->second.erase(it->first);
  }
  agents_.erase(it);
}

void FleetCache::Load(std::string_view target, const std::vector<FleetMachine>& machines) {
  DropTarget(target);
  // The empty set comes first: Put ignores targets without one, and a target with no machines
  // still has to count as loaded.
  targets_.emplace(std::string(target), std::set<std::string, std::less<>>{});
  for (const FleetMachine& m : machines) {
    if (m.Entry.Target == target) Put(m);
  }
}

void FleetCache::Put(const FleetMachine& machine) {
  auto target = targets_.find(machine.Entry.Target);
  if (target == targets_.end()) return;
  const std::string& id = machine.Entry.AgentID;
  if (auto old = agents_.find(id); old != agents_.end()) erase(old);
  Cached& cached = agents_[id];
  cached.Machine = machine;
  cached.Published = machine.Entry.Active;
  refreshActive(cached);
  target->second.insert(id);
}

void FleetCache::Remove(std::string_view agentID) {
  if (auto it = agents_.find(agentID); it != agents_.end()) erase(it);
}

void FleetCache::DropNode(std::string_view nodeID) {
  for (auto it = agents_.begin(); it != agents_.end();) {
    // erase() invalidates this iterator only, so the next one is taken first.
    auto next = std::next(it);
    if (it->second.Machine.NodeID == nodeID) erase(it);
    it = next;
  }
}

void FleetCache::DropTarget(std::string_view target) {
  auto it = targets_.find(target);
  if (it == targets_.end()) return;
  // Erases from agents_ directly, as erase() would shrink the very set this loop walks.
  for (const auto& id : it->second) agents_.erase(id);
  targets_.erase(it);
}

void FleetCache::Clear() {
  agents_.clear();
  targets_.clear();
}

std::vector<const MachineEntry*> FleetCache::Entries(std::string_view target) const {
  std::vector<const MachineEntry*> out;
  auto it = targets_.find(target);
  if (it == targets_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& id : it->second) {
    if (auto found = agents_.find(id); found != agents_.end()) out.push_back(&found->second.Machine.Entry);
  }
  return out;
}

std::size_t FleetCache::Online(std::string_view target) const {
  auto it = targets_.find(target);
  return it == targets_.end() ? 0 : it->second.size();
}

const FleetMachine* FleetCache::Find(std::string_view agentID) const {
  auto it = agents_.find(agentID);
  return it == agents_.end() ? nullptr : &it->second.Machine;
}

std::vector<std::string> FleetCache::Nodes() const {
  std::set<std::string> nodes;
  for (const auto& [id, cached] : agents_) nodes.insert(cached.Machine.NodeID);
  return {nodes.begin(), nodes.end()};
}

void FleetCache::AddForwarding(std::string_view agentID, int delta) {
  auto it = forwarding_.find(agentID);
  if (it == forwarding_.end()) it = forwarding_.emplace(std::string(agentID), 0).first;
  // Held at zero or above, so a surplus -1 cannot cancel a later +1.
  it->second = std::max(0, it->second + delta);
  if (auto cached = agents_.find(agentID); cached != agents_.end()) refreshActive(cached->second);
  if (it->second == 0) forwarding_.erase(it);
}

}  // namespace harlune::relay
