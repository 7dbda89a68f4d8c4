// Choosing a machine and listing models over any set of machine entries:
// this relay's own table and a fleet's view of every node share it.
#include <algorithm>
#include <map>
#include <set>

#include "relay/routing.hpp"

namespace harlune::relay {

// Picks a machine and provider for a request and merges model lists, working only on the entries
// passed in and keeping nothing between calls. ChooseMachine rates a machine's providers with
// offersModel and speaksDialect, takes its best one, then compares machines by load; flags raised
// on the way select the error if none is left. ModelMatches strips ":latest" from one side at a
// time, so "m" and "m:latest" match both ways but "m:8b" and "m" do not.
bool ModelMatches(std::string_view name, std::string_view requested) {
  constexpr std::string_view kLatest = ":latest";
  if (name == requested) return true;
  if (name.ends_with(kLatest) && name.substr(0, name.size() - kLatest.size()) == requested) return true;
  return requested.ends_with(kLatest) && requested.substr(0, requested.size() - kLatest.size()) == name;
}

namespace {

bool speaksDialect(const protocol::Provider& p, std::string_view dialect) {
  return dialect.empty() || std::find(p.Dialects.begin(), p.Dialects.end(), dialect) != p.Dialects.end();
}

// 0: the provider lacks the model; 1: it has it; 2: it has it loaded.
int offersModel(const protocol::Provider& p, std::string_view model) {
  if (model.empty()) return 1;
  int best = 0;
  for (const auto& m : p.Models) {
    if (ModelMatches(m.Name, model)) best = std::max(best, m.Loaded ? 2 : 1);
  }
  return best;
}

}  // namespace

Result<RouteChoice> ChooseMachine(std::span<const MachineEntry* const> machines, std::string_view model,
                                  std::string_view dialect) {
  // Each flag marks a stage some machine passed: not draining, has the model, also speaks the
  // dialect. anyFit is raised before the load test, so a full machine yields the busy error, not a
  // missing model.
  bool anyMachine = false, anyModel = false, anyFit = false;
  const MachineEntry* best = nullptr;
  const protocol::Provider* bestProvider = nullptr;
  int bestScore = 0;
  for (const MachineEntry* entry : machines) {
    const MachineEntry& m = *entry;
    if (m.Draining) continue;
    anyMachine = true;
    const protocol::Provider* pick = nullptr;
    int score = 0;
    for (const auto& p : m.Providers) {
      int has = offersModel(p, model);
      if (has == 0) continue;
      anyModel = true;
      if (!speaksDialect(p, dialect)) continue;
      anyFit = true;
      // Strictly greater, so the first of equally rated providers stays.
      if (has > score) {
        score = has;
        pick = &p;
      }
    }
    if (!pick || m.Active >= m.MaxStreams) continue;
    // Load outranks a loaded model: 1 active stream without it beats 2 with it. On a full tie the
    // earlier machine stays.
    if (!best || m.Active < best->Active || (m.Active == best->Active && score > bestScore)) {
      best = &m;
      bestProvider = pick;
      bestScore = score;
    }
  }
  if (best) return RouteChoice{best->AgentID, bestProvider->ProviderID, {}};
  if (!anyMachine) return fail(Error::with(NoMachineKind{}, "no machine is online for this URL"));
  if (anyFit) return fail(Error::with(BusyKind{}, "every machine is at its concurrency limit"));
  std::string named = model.empty() ? std::string("this API") : "model \"" + std::string(model) + "\"";
  if (anyModel) return fail(Error::with(NoDialectKind{}, "no machine serves " + named + " in this API dialect"));
  if (model.empty()) return fail(Error::with(NoDialectKind{}, "no machine serves this API"));
  return fail(Error::with(NoModelKind{}, "no machine serves " + named));
}

std::vector<ModelEntry> ListModels(std::span<const MachineEntry* const> machines) {
  // Names are merged exactly, without ModelMatches, so "m" and "m:latest" stay two entries; a
  // model whose providers list no dialects is still kept.
  std::map<std::string, std::set<std::string>> found;
  for (const MachineEntry* m : machines) {
    for (const auto& p : m->Providers) {
      for (const auto& model : p.Models) found[model.Name].insert(p.Dialects.begin(), p.Dialects.end());
    }
  }
  std::vector<ModelEntry> out;
  out.reserve(found.size());
  for (auto& [name, dialects] : found) out.push_back(ModelEntry{name, {dialects.begin(), dialects.end()}});
  return out;
}

}  // namespace harlune::relay
