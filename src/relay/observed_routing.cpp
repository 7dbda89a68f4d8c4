// A routing table that reports its changes: a fleet node publishes what
// changed in its own agents' entries without the sessions knowing of it.
#include "relay/routing.hpp"

namespace harlune::relay {

namespace {

// Decorates another table: each setter first changes the inner table, then calls the callback on
// the same stack, so a callback that reads the entry finds the new value. Queries pass straight
// through. Both `inner` and `changed` are used unchecked and must be set.
class ObservedRoutingTable final : public RoutingTable {
 public:
  ObservedRoutingTable(std::unique_ptr<RoutingTable> inner, EntryChanged changed)
      : inner_(std::move(inner)), changed_(std::move(changed)) {}

  // Attaching and detaching are not reported through the callback; whoever needs to hear of them
  // must learn it from the caller.
  std::optional<std::string> Attach(MachineEntry machine) override { return inner_->Attach(std::move(machine)); }
  void Detach(std::string_view agentID) override { inner_->Detach(agentID); }

  void SetProviders(std::string_view agentID, std::vector<protocol::Provider> providers) override {
    inner_->SetProviders(agentID, std::move(providers));
    // The providers were moved into the table, so the callback gets just the id and has to look
    // the entry up. The id is a view of the caller's string: copy it to keep it past the call.
    changed_(agentID, true);
  }
  void SetMetrics(std::string_view agentID, protocol::Metrics metrics) override {
    inner_->SetMetrics(agentID, std::move(metrics));
    changed_(agentID, false);
  }
  void SetDraining(std::string_view agentID, bool draining) override {
    inner_->SetDraining(agentID, draining);
    changed_(agentID, true);
  }
  void AddActive(std::string_view agentID, int delta) override {
    inner_->AddActive(agentID, delta);
    // Reported whether or not the count moved: in the in-memory table, a delta of -1 on a count of
    // 0 is clamped to 0, and the callback still runs. The same goes for an id the table does not
    // hold.
    changed_(agentID, false);
  }

  Result<RouteChoice> Route(std::string_view target, std::string_view model, std::string_view dialect) const override {
    return inner_->Route(target, model, dialect);
  }
  std::vector<ModelEntry> Models(std::string_view target) const override { return inner_->Models(target); }
  // These pointers lead into the inner table's own entries; with the in-memory table they dangle
  // once that agent is detached.
  std::vector<const MachineEntry*> Entries(std::string_view target) const override { return inner_->Entries(target); }
  std::size_t Online(std::string_view target) const override { return inner_->Online(target); }
  std::size_t Seen(std::string_view target) const override { return inner_->Seen(target); }
  std::size_t OnlineInScope(std::string_view scope) const override { return inner_->OnlineInScope(scope); }
  std::size_t Connections(std::string_view scope, std::string_view machineID) const override {
    return inner_->Connections(scope, machineID);
  }
  std::optional<MachineEntry> Machine(std::string_view agentID) const override { return inner_->Machine(agentID); }

 private:
  std::unique_ptr<RoutingTable> inner_;
  EntryChanged changed_;
};

}  // namespace

std::unique_ptr<RoutingTable> NewObservedRoutingTable(std::unique_ptr<RoutingTable> inner, EntryChanged changed) {
  return std::make_unique<ObservedRoutingTable>(std::move(inner), std::move(changed));
}

}  // namespace harlune::relay
