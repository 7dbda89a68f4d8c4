// The fleet's machines as this node sees them: its own table, and the other
// nodes' machines of the targets it serves requests for, cached and kept
// current by the events channel.
#include <algorithm>

#include "relay/fleet.hpp"

namespace harlune::relay {

namespace {

// Waits between attempts to subscribe again after the subscription broke.
constexpr std::chrono::milliseconds kResubscribeFirst{100};
constexpr std::chrono::milliseconds kResubscribeMost{2'000};
constexpr std::chrono::milliseconds kSubscribeTimeout{2'000};

}  // namespace

// A target whose machines are being read: later requests for it wait for
// that reading instead of making their own, and events for it that arrive
// meanwhile are applied once it is cached.
struct Fleet::Loading {
  explicit Loading(asio::any_io_executor executor) : Done(std::move(executor)) {}
  Notifier Done;
  bool Finished = false;
  bool Stale = false;  // the subscription broke meanwhile: the reading may miss events
  std::vector<FleetEvent> Missed;
};

void Fleet::dropCache() {
  cache_.Clear();
  lastEvent_.clear();
  peerURLs_.clear();
  for (auto& [target, loading] : loading_) loading->Stale = true;
}

asio::awaitable<void> Fleet::subscribe(Context ctx) {
  auto pause = kResubscribeFirst;
  for (;;) {
    if (ctx.done()) co_return;
    std::vector<std::string> channels{store_.EventsChannel()};
    auto subscriber = co_await redis::Subscriber::Open(ctx, config_.RedisServer, std::move(channels), kSubscribeTimeout);
    if (subscriber) {
      pause = kResubscribeFirst;
      // Whatever changed before now went unheard: the cache starts over.
      dropCache();
      subscribed_ = true;
      for (;;) {
        auto message = co_await (*subscriber)->Next(ctx);
        if (!message) break;
        if (auto event = DecodeFleetEvent(message->Payload)) onEvent(*event);
      }
      subscribed_ = false;
      dropCache();
      (*subscriber)->Close();
    }
    bool slept = co_await ctx.sleep(pause);
    if (!slept) co_return;
    pause = std::min(pause * 2, kResubscribeMost);
  }
}

void Fleet::onEvent(const FleetEvent& event) {
  const bool mine = event.NodeID == config_.NodeID;
  switch (event.Kind) {
    case FleetEvent::Type::Close:
      if (mine) close_(event.AgentID, event.Code, event.Reason);
      return;
    case FleetEvent::Type::NodeGone:
      if (mine) return;
      cache_.DropNode(event.NodeID);
      peerURLs_.erase(event.NodeID);
      return;
    case FleetEvent::Type::Changed:
    case FleetEvent::Type::Gone:
      // This node's own agents are in its own table.
      if (mine) return;
      if (auto loading = loading_.find(event.Target); loading != loading_.end()) {
        loading->second->Missed.push_back(event);
        return;
      }
      apply(event);
      return;
  }
}

void Fleet::apply(const FleetEvent& event) {
  if (event.Kind == FleetEvent::Type::Gone) {
    lastEvent_.erase(event.AgentID);
    cache_.Remove(event.AgentID);
    return;
  }
  if (!cache_.Has(event.Target)) return;  // nobody asked for that target here
  const std::uint64_t seq = ++eventSeq_;
  lastEvent_[event.AgentID] = seq;
  spawn(reread(event.AgentID, event.Target, seq));
}

asio::awaitable<void> Fleet::reread(std::string agentID, std::string target, std::uint64_t seq) {
  Context bounded = ctx_->with_timeout(options_.StoreWait);
  auto machine = co_await store_.Machine(bounded, agentID);
  auto latest = lastEvent_.find(agentID);
  if (latest == lastEvent_.end() || latest->second != seq) co_return;  // a later event decides
  lastEvent_.erase(latest);
  if (!machine) {
    // Better unknown than stale: the target is read whole on its next request.
    cache_.DropTarget(target);
    co_return;
  }
  if (!*machine) {
    cache_.Remove(agentID);
  } else if ((*machine)->NodeID != config_.NodeID) {
    cache_.Put(**machine);
  }
}

asio::awaitable<bool> Fleet::known(Context ctx, std::string target) {
  // Without the events a cache would go stale unnoticed, and without Redis
  // nothing can be read: other nodes' machines are unknown then.
  if (!subscribed_ || !ctx_) co_return false;
  if (cache_.Has(target)) co_return true;
  if (!link_.Up()) co_return false;
  if (auto it = loading_.find(target); it != loading_.end()) {
    std::shared_ptr<Loading> loading = it->second;
    while (!loading->Finished) {
      bool woken = co_await loading->Done.wait(ctx);
      if (!woken) co_return false;
    }
    co_return cache_.Has(target);
  }
  auto loading = std::make_shared<Loading>(executor_);
  loading_[target] = loading;
  // Read under the fleet's context, not the caller's: others may be
  // waiting for this reading when its caller leaves.
  Context bounded = ctx_->with_timeout(options_.StoreWait);
  auto machines = co_await store_.Machines(bounded, target);
  loading_.erase(target);
  loading->Finished = true;
  loading->Done.notify();
  if (!machines || loading->Stale || !subscribed_) co_return false;
  std::vector<FleetMachine> others;
  for (auto& m : *machines) {
    if (m.NodeID != config_.NodeID) others.push_back(std::move(m));
  }
  cache_.Load(target, others);
  for (const FleetEvent& event : loading->Missed) apply(event);
  co_return true;
}

std::vector<const MachineEntry*> Fleet::entriesOf(std::string_view target, bool everyone) const {
  std::vector<const MachineEntry*> machines = local_.Entries(target);
  if (everyone) {
    auto remote = cache_.Entries(target);
    machines.insert(machines.end(), remote.begin(), remote.end());
  }
  return machines;
}

asio::awaitable<Result<RouteChoice>> Fleet::Route(Context ctx, std::string target, std::string model,
                                                  std::string dialect) {
  const bool everyone = co_await known(ctx, target);
  // Taken after the wait, which may change them.
  auto choice = ChooseMachine(entriesOf(target, everyone), model, dialect);
  if (!choice) {
    // What this node lacks, another may have: unknown is not "not found".
    if (!everyone && !choice.error().as<BusyKind>()) {
      co_return fail(Error::with(NoMachineKind{}, "no machine is reachable for this URL right now"));
    }
    co_return choice;
  }
  if (const FleetMachine* remote = cache_.Find(choice->AgentID)) choice->NodeID = remote->NodeID;
  co_return choice;
}

asio::awaitable<std::vector<ModelEntry>> Fleet::Models(Context ctx, std::string target) {
  const bool everyone = co_await known(ctx, target);
  co_return ListModels(entriesOf(target, everyone));
}

asio::awaitable<std::size_t> Fleet::Online(Context ctx, std::string target) {
  const bool everyone = co_await known(ctx, target);
  co_return local_.Online(target) + (everyone ? cache_.Online(target) : 0);
}

asio::awaitable<std::size_t> Fleet::Seen(Context ctx, std::string target) {
  if (ctx_ && link_.Up()) {
    Context bounded = ctx.with_timeout(options_.StoreWait);
    auto seen = co_await store_.Seen(bounded, target);
    if (seen) co_return std::max(*seen, local_.Seen(target));
  }
  co_return local_.Seen(target);
}

asio::awaitable<std::optional<std::string>> Fleet::PeerURL(Context ctx, std::string nodeID) {
  if (auto it = peerURLs_.find(nodeID); it != peerURLs_.end()) co_return it->second;
  if (!subscribed_ || !ctx_ || !link_.Up()) co_return std::nullopt;
  Context bounded = ctx.with_timeout(options_.StoreWait);
  auto url = co_await store_.PeerURL(bounded, nodeID);
  if (!url || !*url) co_return std::nullopt;
  peerURLs_[nodeID] = **url;
  co_return **url;
}

asio::awaitable<void> Fleet::checkNodes(Context ctx) {
  // A node that died without leaving sent no event: its node key expires
  // one lease after its last renewal, and its machines go from the cache
  // at the next tick after that.
  std::vector<std::string> nodes = cache_.Nodes();
  for (const auto& [node, url] : peerURLs_) nodes.push_back(node);
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  for (const std::string& node : nodes) {
    Context bounded = ctx.with_timeout(options_.StoreWait);
    auto url = co_await store_.PeerURL(bounded, node);
    if (!url) co_return;  // Redis cannot tell: the next tick asks again
    if (!*url) {
      cache_.DropNode(node);
      peerURLs_.erase(node);
    } else {
      peerURLs_[node] = **url;
    }
  }
}

}  // namespace harlune::relay
