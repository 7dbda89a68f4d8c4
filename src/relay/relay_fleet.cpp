// The relay as one node of a fleet: joining it, its anonymous sessions in
// the fleet's Redis, and routing over this node's machines or the whole
// fleet's.
#include "relay/fleet.hpp"
#include "relay/fleet_anon_store.hpp"
#include "relay/relay.hpp"

namespace harlune::relay {

void Relay::joinFleet() {
  // This node's table reports its agents' changes, which the fleet
  // publishes to the other nodes.
  table_ = NewObservedRoutingTable(NewMemoryRoutingTable(), [this](std::string_view agentID, bool soon) {
    if (fleet_) fleet_->EntryChanged(agentID, soon);
  });
  FleetOptions options;
  options.LoadFlush = options_.FleetLoadFlush;
  options.PeerIdle = std::max(std::chrono::milliseconds(1'000), config_->Limits.IdleTimeout / 2);
  fleet_ = std::make_unique<Fleet>(
      executor_, config_->Fleet, *table_, console_,
      [this](const std::string& agentID, int code, std::string reason) { closeAgent(agentID, code, std::move(reason)); },
      options);
  // Sessions made at any node, on the node's one Redis connection.
  FleetAnonStoreOptions anonOptions;
  anonOptions.Wait = fleet_->StoreWait();
  // A session this node forgot (it ended) takes what the fleet cached of
  // its machines with it, so ended sessions do not pile up there.
  anonOptions.OnForgotten = [this](const std::string& id) {
    if (fleet_) fleet_->ForgetTarget("a/" + id);
  };
  FleetAnonSettings anonSettings{.KeyPrefix = fleet_->KeyPrefix(), .Anonymous = config_->Anonymous};
  anon_ = NewFleetAnonStore(fleet_->Link(), std::move(anonSettings), options_.Now, std::move(anonOptions));
  // Agent ids name the node, and go on from the start time: a node that
  // restarts within a lease must not reuse an id its last run left in Redis.
  nextAgent_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string Relay::newAgentID() {
  std::string n = std::to_string(nextAgent_++);
  if (fleet_) return fleet_->NodeID() + "-agent-" + n;
  return "agent-" + n;
}

asio::awaitable<Result<RouteChoice>> Relay::route(Context ctx, std::string target, std::string model,
                                                  std::string dialect) {
  if (!fleet_) co_return table_->Route(target, model, dialect);
  co_return co_await fleet_->Route(std::move(ctx), std::move(target), std::move(model), std::move(dialect));
}

asio::awaitable<std::vector<ModelEntry>> Relay::modelsOf(Context ctx, std::string target) {
  if (!fleet_) co_return table_->Models(target);
  co_return co_await fleet_->Models(std::move(ctx), std::move(target));
}

asio::awaitable<std::size_t> Relay::onlineFor(Context ctx, std::string target) {
  if (!fleet_) co_return table_->Online(target);
  co_return co_await fleet_->Online(std::move(ctx), std::move(target));
}

asio::awaitable<std::size_t> Relay::seenFor(Context ctx, std::string target) {
  if (!fleet_) co_return table_->Seen(target);
  co_return co_await fleet_->Seen(std::move(ctx), std::move(target));
}

}  // namespace harlune::relay
