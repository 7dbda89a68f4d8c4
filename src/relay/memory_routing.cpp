// The in-memory routing table of a single relay.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "relay/routing.hpp"

namespace harlune::relay {

namespace {

// Machines are indexed by target and by scope, so that choosing a machine,
// listing models and counting machines cost what one target or scope holds,
// however many the relay holds in all.
class MemoryRoutingTable final : public RoutingTable {
 public:
  std::optional<std::string> Attach(MachineEntry machine) override {
    Detach(machine.AgentID);  // an id is attached once
    std::optional<std::string> previous;
    auto scope = byScope_.find(machine.Scope);
    if (scope != byScope_.end()) {
      if (auto same = scope->second.ByMachine.find(machine.MachineID);
          same != scope->second.ByMachine.end() && !same->second.empty()) {
        previous = same->second.rbegin()->second->Entry.AgentID;  // the newest earlier connection
      }
    }
    // Machine totals are kept for endpoints only: anonymous sessions come
    // and go, and their counts would pile up.
    if (machine.Target.starts_with("e/")) seen_[machine.Target].insert(machine.MachineID);
    std::string id = machine.AgentID;
    Slot* slot = &machines_.emplace(id, Slot{std::move(machine), nextSeq_++}).first->second;
    byTarget_[slot->Entry.Target].emplace(slot->Seq, slot);
    ScopeIndex& index = byScope_[slot->Entry.Scope];
    ++index.Online;
    index.ByMachine[slot->Entry.MachineID].emplace(slot->Seq, slot);
    return previous;
  }

  void Detach(std::string_view agentID) override {
    auto it = machines_.find(agentID);
    if (it == machines_.end()) return;
    const Slot& slot = it->second;
    if (auto target = byTarget_.find(slot.Entry.Target); target != byTarget_.end()) {
      target->second.erase(slot.Seq);
      if (target->second.empty()) byTarget_.erase(target);
    }
    if (auto scope = byScope_.find(slot.Entry.Scope); scope != byScope_.end()) {
      ScopeIndex& index = scope->second;
      --index.Online;
      if (auto same = index.ByMachine.find(slot.Entry.MachineID); same != index.ByMachine.end()) {
        same->second.erase(slot.Seq);
        if (same->second.empty()) index.ByMachine.erase(same);
      }
      if (index.Online == 0) byScope_.erase(scope);
    }
    machines_.erase(it);
  }

  void SetProviders(std::string_view agentID, std::vector<protocol::Provider> providers) override {
    if (auto* m = find(agentID)) m->Providers = std::move(providers);
  }
  void SetMetrics(std::string_view agentID, protocol::Metrics metrics) override {
    if (auto* m = find(agentID)) m->Metrics = std::move(metrics);
  }
  void SetDraining(std::string_view agentID, bool draining) override {
    if (auto* m = find(agentID)) m->Draining = draining;
  }
  void AddActive(std::string_view agentID, int delta) override {
    if (auto* m = find(agentID)) m->Active = std::max(0, m->Active + delta);
  }

  Result<RouteChoice> Route(std::string_view target, std::string_view model, std::string_view dialect) const override {
    // In connection order, so equally busy machines are chosen oldest first.
    return ChooseMachine(Entries(target), model, dialect);
  }

  std::vector<ModelEntry> Models(std::string_view target) const override { return ListModels(Entries(target)); }

  std::vector<const MachineEntry*> Entries(std::string_view target) const override {
    const Ordered& ordered = machinesOf(target);
    std::vector<const MachineEntry*> out;
    out.reserve(ordered.size());
    for (const auto& [seq, slot] : ordered) out.push_back(&slot->Entry);
    return out;
  }

  std::size_t Online(std::string_view target) const override { return machinesOf(target).size(); }

  std::size_t Seen(std::string_view target) const override {
    auto it = seen_.find(target);
    return it == seen_.end() ? 0 : it->second.size();
  }

  std::size_t OnlineInScope(std::string_view scope) const override {
    auto it = byScope_.find(scope);
    return it == byScope_.end() ? 0 : it->second.Online;
  }

  std::size_t Connections(std::string_view scope, std::string_view machineID) const override {
    auto it = byScope_.find(scope);
    if (it == byScope_.end()) return 0;
    auto same = it->second.ByMachine.find(machineID);
    return same == it->second.ByMachine.end() ? 0 : same->second.size();
  }

  std::optional<MachineEntry> Machine(std::string_view agentID) const override {
    auto it = machines_.find(agentID);
    if (it == machines_.end()) return std::nullopt;
    return it->second.Entry;
  }

 private:
  struct Slot {
    MachineEntry Entry;
    std::uint64_t Seq = 0;  // connection order
  };
  using Ordered = std::map<std::uint64_t, Slot*>;  // by Seq
  struct ScopeIndex {
    std::size_t Online = 0;
    std::map<std::string, Ordered, std::less<>> ByMachine;  // machine id -> its connections
  };

  MachineEntry* find(std::string_view agentID) {
    auto it = machines_.find(agentID);
    return it == machines_.end() ? nullptr : &it->second.Entry;
  }

  const Ordered& machinesOf(std::string_view target) const {
    static const Ordered kNone;
    auto it = byTarget_.find(target);
    return it == byTarget_.end() ? kNone : it->second;
  }

  // Slots live in machines_ (map nodes do not move); the indexes point at them.
  std::map<std::string, Slot, std::less<>> machines_;  // by agent id
  std::map<std::string, Ordered, std::less<>> byTarget_;
  std::map<std::string, ScopeIndex, std::less<>> byScope_;
  std::map<std::string, std::set<std::string>, std::less<>> seen_;  // target -> machine ids
  std::uint64_t nextSeq_ = 1;
};

}  // namespace

std::unique_ptr<RoutingTable> NewMemoryRoutingTable() { return std::make_unique<MemoryRoutingTable>(); }

}  // namespace harlune::relay
