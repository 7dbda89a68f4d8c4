// The in-memory routing table of a single relay.
#include <algorithm>
#include <map>
#include <set>

#include "relay/routing.hpp"

namespace harlune::relay {

bool ModelMatches(std::string_view name, std::string_view requested) {
  constexpr std::string_view kLatest = ":latest";
  if (name == requested) return true;
  if (name.ends_with(kLatest) && name.substr(0, name.size() - kLatest.size()) == requested) return true;
  return requested.ends_with(kLatest) && requested.substr(0, requested.size() - kLatest.size()) == name;
}

namespace {

bool speaks(const protocol::Provider& p, std::string_view dialect) {
  return dialect.empty() || std::find(p.Dialects.begin(), p.Dialects.end(), dialect) != p.Dialects.end();
}

// 0: the provider lacks the model; 1: it has it; 2: it has it loaded.
int offers(const protocol::Provider& p, std::string_view model) {
  if (model.empty()) return 1;
  int best = 0;
  for (const auto& m : p.Models) {
    if (ModelMatches(m.Name, model)) best = std::max(best, m.Loaded ? 2 : 1);
  }
  return best;
}

class MemoryRoutingTable final : public RoutingTable {
 public:
  std::optional<std::string> Attach(MachineEntry machine) override {
    std::optional<std::string> previous;
    for (const auto& [id, m] : machines_) {
      if (m.Scope == machine.Scope && m.MachineID == machine.MachineID) previous = id;
    }
    // Machine totals are kept for endpoints only: anonymous sessions come
    // and go, and their counts would pile up.
    if (machine.Target.starts_with("e/")) seen_[machine.Target].insert(machine.MachineID);
    std::string id = machine.AgentID;
    order_.push_back(id);
    machines_[id] = std::move(machine);
    return previous;
  }

  void Detach(std::string_view agentID) override {
    auto it = machines_.find(agentID);
    if (it == machines_.end()) return;
    machines_.erase(it);
    std::erase(order_, std::string(agentID));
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
    bool anyMachine = false, anyModel = false, anyFit = false;
    const MachineEntry* best = nullptr;
    const protocol::Provider* bestProvider = nullptr;
    int bestScore = 0;
    // In connection order, so equally busy machines are chosen oldest first.
    for (const std::string& id : order_) {
      const MachineEntry& m = machines_.at(id);
      if (m.Target != target || m.Draining) continue;
      anyMachine = true;
      const protocol::Provider* pick = nullptr;
      int score = 0;
      for (const auto& p : m.Providers) {
        int has = offers(p, model);
        if (has == 0) continue;
        anyModel = true;
        if (!speaks(p, dialect)) continue;
        anyFit = true;
        if (has > score) {
          score = has;
          pick = &p;
        }
      }
      if (!pick || m.Active >= m.MaxStreams) continue;
      if (!best || m.Active < best->Active || (m.Active == best->Active && score > bestScore)) {
        best = &m;
        bestProvider = pick;
        bestScore = score;
      }
    }
    if (best) return RouteChoice{best->AgentID, bestProvider->ProviderID};
    if (!anyMachine) return fail(Error::with(NoMachineKind{}, "no machine is online for this URL"));
    if (anyFit) return fail(Error::with(BusyKind{}, "every machine is at its concurrency limit"));
    std::string named = model.empty() ? std::string("this API") : "model \"" + std::string(model) + "\"";
    if (anyModel) return fail(Error::with(NoDialectKind{}, "no machine serves " + named + " in this API dialect"));
    if (model.empty()) return fail(Error::with(NoDialectKind{}, "no machine serves this API"));
    return fail(Error::with(NoModelKind{}, "no machine serves " + named));
  }

  std::vector<ModelEntry> Models(std::string_view target) const override {
    std::map<std::string, std::set<std::string>> found;
    for (const auto& [id, m] : machines_) {
      if (m.Target != target) continue;
      for (const auto& p : m.Providers) {
        for (const auto& model : p.Models) found[model.Name].insert(p.Dialects.begin(), p.Dialects.end());
      }
    }
    std::vector<ModelEntry> out;
    out.reserve(found.size());
    for (auto& [name, dialects] : found) out.push_back(ModelEntry{name, {dialects.begin(), dialects.end()}});
    return out;
  }

  std::size_t Online(std::string_view target) const override {
    return static_cast<std::size_t>(
        std::count_if(machines_.begin(), machines_.end(), [&](const auto& e) { return e.second.Target == target; }));
  }

  std::size_t Seen(std::string_view target) const override {
    auto it = seen_.find(target);
    return it == seen_.end() ? 0 : it->second.size();
  }

  std::size_t OnlineInScope(std::string_view scope) const override {
    return static_cast<std::size_t>(
        std::count_if(machines_.begin(), machines_.end(), [&](const auto& e) { return e.second.Scope == scope; }));
  }

  std::optional<MachineEntry> Machine(std::string_view agentID) const override {
    auto it = machines_.find(agentID);
    if (it == machines_.end()) return std::nullopt;
    return it->second;
  }

 private:
  MachineEntry* find(std::string_view agentID) {
    auto it = machines_.find(agentID);
    return it == machines_.end() ? nullptr : &it->second;
  }

  std::map<std::string, MachineEntry, std::less<>> machines_;
  std::vector<std::string> order_;  // agent ids in connection order
  std::map<std::string, std::set<std::string>, std::less<>> seen_;  // target -> machine ids
};

}  // namespace

std::unique_ptr<RoutingTable> NewMemoryRoutingTable() { return std::make_unique<MemoryRoutingTable>(); }

}  // namespace harlune::relay
