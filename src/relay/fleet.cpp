// The fleet's background work and this node's agents in Redis: the link,
// the renewals, the load flushes and the clean leave. Routing over the
// fleet's machines is in fleet_view.cpp.
#include "relay/fleet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "protocol/tunnel_server.hpp"
#include "relay/console.hpp"

namespace harlune::relay {

namespace {

// The fleet's keys in Redis.
constexpr std::string_view kFleetKeyPrefix = "harlune:";
// How long a clean leave may take on shutdown.
constexpr std::chrono::seconds kLeaveWait{2};
// The peer client: a peer that does not accept a connection in this time
// is taken as unreachable.
constexpr std::chrono::seconds kPeerConnect{5};
// How long a forwarded request waits for the peer's response head.
constexpr std::chrono::seconds kPeerHeadWait{720};
// Idle connections kept to the other nodes: forwarded requests come and go
// in bursts, and each needs a connection of its own while it runs.
constexpr int kPeerIdlePerNode = 64;
constexpr int kPeerIdleTotal = 512;

// Runs `task`; the hold, kept in this frame, marks it running until it ends.
asio::awaitable<void> fleetTask(WaitGroup::Hold /*running*/, asio::awaitable<void> task) {
  co_await std::move(task);
}

net::HttpOptions peerClientOptions(const FleetOptions& options) {
  net::HttpOptions o;
  o.connectTimeout = kPeerConnect;
  // The serving node answers 504 itself when its machine does not answer
  // in time (660 s after the stream opened); this is for a node that
  // answers nothing at all.
  o.headTimeout = kPeerHeadWait;
  o.maxIdlePerHost = kPeerIdlePerNode;
  o.maxIdleTotal = kPeerIdleTotal;
  o.idleTimeout = options.PeerIdle;
  return o;
}

}  // namespace

Fleet::Fleet(asio::any_io_executor executor, const FleetConfig& config, const RoutingTable& local, Console& console,
             CloseFn close, FleetOptions options)
    : executor_(executor),
      config_(config),
      local_(local),
      console_(console),
      close_(std::move(close)),
      options_(options),
      link_(executor, redis::LinkOptions{.Server = config.RedisServer,
                                         .OnAttempt = [this](const Error& err) { redisAttempt(err); }}),
      store_(link_, FleetSettings{.NodeID = config.NodeID, .PeerURL = config.PeerURL, .Lease = config.Lease,
                                  .KeyPrefix = std::string(kFleetKeyPrefix)}),
      peers_(executor, peerClientOptions(options)),
      tasks_(executor),
      flushWake_(executor) {}

Fleet::~Fleet() = default;

bool Fleet::RedisUp() const { return link_.Up(); }

void Fleet::spawn(asio::awaitable<void> task) {
  if (!ctx_ || ctx_->done()) return;
  asio::co_spawn(executor_, fleetTask(tasks_.hold(), std::move(task)), asio::detached);
}

void Fleet::redisAttempt(const Error& err) {
  // Only the changes reach the log: a Redis that stays down is said once.
  const bool up = !err;
  if (redisUp_ == up) return;
  redisUp_ = up;
  std::string where = "fleet: Redis " + config_.RedisServer.Redacted();
  if (up) {
    console_.Info(where + " reachable; node " + config_.NodeID + " takes requests for the fleet at " +
                  config_.PeerURL);
  } else {
    console_.Warn(where + " unreachable (" + err.message() +
                  "); serving this node's agents only until it answers again");
  }
}

asio::awaitable<void> Fleet::Run(Context ctx) {
  ctx_ = ctx;
  // The link outlives the node's other work by the clean leave at the end.
  Context linkCtx = Context::root(executor_);
  link_.OnConnected([this](Context c) { return linkUp(std::move(c)); });
  spawn(link_.Keep(linkCtx));
  spawn(subscribe(ctx));
  spawn(renewals(ctx));
  spawn(flushes(ctx));

  co_await ctx.wait();
  Context never = Context::root(executor_);
  if (link_.Up()) {
    // Other nodes drop this node's agents now rather than a lease later.
    Context leaving = never.with_timeout(kLeaveWait);
    if (Error err = co_await store_.Leave(leaving)) console_.Warn("fleet: leaving: " + err.message());
  }
  linkCtx.cancel();
  co_await tasks_.wait(never);
  ctx_.reset();
}

asio::awaitable<void> Fleet::linkUp(Context) {
  // Whatever Redis lost while it was away (or everything, if it restarted)
  // is written again by a renewal now, not at the next tick. Not awaited
  // here: the link's new connection is taken into use once this returns.
  if (ctx_) spawn(renew(*ctx_));
  co_return;
}

// ---- this node's agents ---------------------------------------------------

asio::awaitable<Result<std::optional<FleetStore::Replaced>>> Fleet::Attach(Context ctx, const MachineEntry& entry,
                                                                           int maxMachines) {
  // Redis is away (nobody waits on it then) or too slow: no agent is turned
  // away for it. A write that did reach Redis is simply made again.
  auto pending = [&] {
    agents_[entry.AgentID] = Presence::Pending;
    return std::optional<FleetStore::Replaced>{};
  };
  if (!link_.Up()) co_return pending();
  Context bounded = ctx.with_timeout(options_.StoreWait);
  std::string reason(kReplacedReason);
  auto attached = co_await store_.Attach(bounded, entry, maxMachines, protocol::tunnel_server::kCloseDuplicateMachine,
                                         std::move(reason));
  if (attached) {
    agents_[entry.AgentID] = Presence::Attached;
    if (*attached && attached->value().AgentID == entry.AgentID) co_return std::optional<FleetStore::Replaced>{};
    co_return attached;
  }
  if (attached.error().as<FleetPlanLimitKind>()) co_return attached;
  if (ctx.done()) co_return fail(ctx.cause());
  co_return pending();
}

void Fleet::Detach(const MachineEntry& entry) {
  auto it = agents_.find(entry.AgentID);
  if (it == agents_.end()) return;
  agents_.erase(it);
  dirty_.erase(entry.AgentID);
  // A pending agent may have reached Redis after all (a write that timed
  // out): it is taken out the same way.
  spawn(detach(entry));
}

asio::awaitable<void> Fleet::detach(MachineEntry entry) {
  Context bounded = ctx_->with_timeout(options_.StoreWait);
  Error err = co_await store_.Detach(bounded, entry);
  // Until Redis hears of it, other nodes would keep the entry: the next
  // renewal tries again.
  if (err) leaving_[entry.AgentID] = std::move(entry);
}

void Fleet::EntryChanged(std::string_view agentID, bool soon) {
  if (agents_.find(agentID) == agents_.end()) return;
  const bool wasClean = dirty_.empty();
  dirty_.emplace(agentID);
  if (soon) flushSoon_ = true;
  if (wasClean || soon) flushWake_.notify();
}

void Fleet::replaced(const std::optional<FleetStore::Replaced>& earlier, std::string_view newer) {
  if (!earlier || earlier->AgentID == newer || earlier->NodeID != config_.NodeID) return;
  close_(earlier->AgentID, protocol::tunnel_server::kCloseDuplicateMachine, std::string(kReplacedReason));
}

asio::awaitable<void> Fleet::flushes(Context ctx) {
  for (;;) {
    while (dirty_.empty()) {
      bool woken = co_await flushWake_.wait(ctx);
      if (!woken) co_return;
    }
    // Load changes with every request: they wait for the flush interval,
    // so one write carries them all. Providers and draining go at once.
    if (!flushSoon_) {
      Context pause = ctx.with_timeout(options_.LoadFlush);
      while (!flushSoon_ && !pause.done()) {
        co_await flushWake_.wait(pause);
      }
    }
    if (ctx.done()) co_return;
    flushSoon_ = false;
    std::set<std::string, std::less<>> batch;
    batch.swap(dirty_);
    for (auto it = batch.begin(); it != batch.end(); ++it) {
      auto agent = agents_.find(*it);
      // A pending agent goes to Redis whole once it can.
      if (agent == agents_.end() || agent->second != Presence::Attached) continue;
      auto entry = local_.Machine(*it);
      if (!entry) continue;
      Context bounded = ctx.with_timeout(options_.StoreWait);
      Error err = co_await store_.Update(bounded, *entry);
      if (!err) continue;
      if (ctx.done()) co_return;
      if (err.as<FleetEntryLostKind>()) {
        // Redis lost the entry: the next renewal writes it whole again.
        if (auto lost = agents_.find(*it); lost != agents_.end()) lost->second = Presence::Pending;
        continue;
      }
      // Redis is away: the rest waits for the next flush.
      dirty_.insert(it, batch.end());
      break;
    }
  }
}

asio::awaitable<void> Fleet::renewals(Context ctx) {
  const auto every = std::max(std::chrono::milliseconds(1), config_.Lease / 3);
  for (;;) {
    bool slept = co_await ctx.sleep(every);
    if (!slept) co_return;
    co_await renew(ctx);
  }
}

asio::awaitable<void> Fleet::renew(Context ctx) {
  if (renewing_) co_return;
  renewing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{renewing_};

  std::vector<std::string> held, again;
  for (const auto& [id, presence] : agents_) {
    (presence == Presence::Attached ? held : again).push_back(id);
  }
  Context bounded = ctx.with_timeout(options_.StoreWait);
  Error renewed = co_await store_.Renew(bounded, held);
  if (const auto* lost = renewed.as<FleetEntryLostKind>()) {
    // Entries Redis no longer has (a lease that ran out, a Redis that lost
    // its data): the rest was renewed; these are written again.
    again.insert(again.end(), lost->AgentIDs.begin(), lost->AgentIDs.end());
  } else if (renewed) {
    co_return;  // Redis cannot be reached: the next tick, or the link coming back, tries again
  }
  for (const auto& id : again) co_await attachAgain(ctx, id);

  std::vector<MachineEntry> missed;
  for (auto& [id, entry] : leaving_) missed.push_back(entry);
  for (const auto& entry : missed) {
    Context step = ctx.with_timeout(options_.StoreWait);
    Error err = co_await store_.Detach(step, entry);
    if (!err) leaving_.erase(entry.AgentID);
  }
  co_await checkNodes(ctx);
}

asio::awaitable<void> Fleet::attachAgain(Context ctx, std::string agentID) {
  auto entry = local_.Machine(agentID);
  if (!entry) co_return;
  // An agent already let in is not counted against the plan again: it is
  // written back, not admitted.
  Context bounded = ctx.with_timeout(options_.StoreWait);
  std::string reason(kReplacedReason);
  auto attached = co_await store_.Attach(bounded, *entry, 0, protocol::tunnel_server::kCloseDuplicateMachine,
                                         std::move(reason));
  auto it = agents_.find(agentID);
  if (it == agents_.end()) {
    // It left while it was written: take it out again.
    if (attached) spawn(detach(std::move(*entry)));
    co_return;
  }
  if (!attached) {
    it->second = Presence::Pending;
    co_return;
  }
  it->second = Presence::Attached;
  replaced(*attached, agentID);
}

}  // namespace harlune::relay
