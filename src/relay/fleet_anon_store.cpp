/*
 * Puts the fleet's sessions in Redis behind the AnonStore interface, with a time limit on each
 * Redis call and a cache of records in front. Sessions created here or read as live go into the
 * cache; ByID asks it before Redis, and KnowsAgentToken, which cannot wait, asks nothing else. The
 * live count is likewise a local number, refreshed by Run and raised by Create in between.
 */
#include "relay/fleet_anon_store.hpp"

#include <algorithm>
#include <utility>

#include "redis/redis_reply.hpp"
#include "relay/anon_record_cache.hpp"

namespace harlune::relay {

namespace {

// Redis could not answer (rather than answering something unexpected):
// the relay says so with 503 and the caller or agent tries again.
Error fleetAnonStoreError(Error err) {
  // A timeout counts as well, since the calls below run under a context that ends after
  // options_.Wait.
  if (err.as<redis::RedisUnavailableKind>() || err.as<redis::RedisErrorKind>() || is_timeout(err)) {
    return wrap_with(AnonUnavailableKind{}, std::move(err), "the fleet's Redis");
  }
  return err;
}

// At least 1, so a MaxSessions of 0 or -1 gives 1 and a negative number never reaches the cast.
std::size_t fleetAnonCapacity(const AnonymousConfig& config) {
  // No more sessions are live in the whole fleet at once.
  return static_cast<std::size_t>(std::max(config.MaxSessions, 1));
}

class FleetAnonStore final : public AnonStore {
 public:
  // Relies on the members' declaration order: sessions_ copies `now` before now_ takes it, and
  // known_ reads its capacity from the settings sessions_ already holds, the parameter having been
  // moved from.
  FleetAnonStore(redis::RedisLink& link, FleetAnonSettings settings, WallClock now, FleetAnonStoreOptions options)
      : sessions_(link, std::move(settings), now),
        now_(std::move(now)),
        options_(std::move(options)),
        known_(fleetAnonCapacity(sessions_.Settings().Anonymous), options_.OnForgotten) {}

  asio::awaitable<Result<NewAnonSession>> Create(Context ctx, std::string address, std::string machineID) override {
    Context bounded = ctx.with_timeout(options_.Wait);
    auto created = co_await sessions_.Create(bounded, address, machineID);
    if (!created) co_return fail(fleetAnonStoreError(created.error()));
    known_.Put(created->Record, now_());
    // Counts the new session at once; Run's next answer from Redis replaces the number.
    ++live_;
    co_return std::move(created);
  }

  asio::awaitable<Result<AnonAgentTokenMatch>> ByAgentToken(Context ctx, std::string token) override {
    // A token of the wrong shape is answered as unknown without a call to Redis.
    if (!AnonAgentTokenShaped(token)) co_return AnonAgentTokenMatch{};
    Context bounded = ctx.with_timeout(options_.Wait);
    auto match = co_await sessions_.ByAgentToken(bounded, token);
    if (!match) co_return fail(fleetAnonStoreError(match.error()));
    // Expired matches carry no record, so only live sessions are cached.
    if (match->Live) known_.Put(*match->Live, now_());
    co_return std::move(match);
  }

  asio::awaitable<Result<std::optional<AnonRecord>>> ByID(Context ctx, std::string id) override {
    std::optional<AnonRecord> found;
    if (!AnonIDShaped(id)) co_return found;
    if (const AnonRecord* known = known_.ByID(id, now_())) {
      // Copied out, since the pointer leads to the cache's own record.
      found = *known;
      co_return found;
    }
    Context bounded = ctx.with_timeout(options_.Wait);
    auto read = co_await sessions_.ByID(bounded, id);
    if (!read) co_return fail(fleetAnonStoreError(read.error()));
    if (*read) known_.Put(**read, now_());
    co_return std::move(read);
  }

  asio::awaitable<Result<bool>> ClaimMachine(Context ctx, std::string id, std::string machineID) override {
    Context bounded = ctx.with_timeout(options_.Wait);
    auto claimed = co_await sessions_.ClaimMachine(bounded, id, machineID);
    if (!claimed) co_return fail(fleetAnonStoreError(claimed.error()));
    co_return std::move(claimed);
  }

  bool KnowsAgentToken(std::string_view token) override {
    // Stricter than a lone relay: an ended session's agent is not let into
    // the reserve (it learns its session is over on an ordinary connection).
    return AnonAgentTokenShaped(token) && known_.HasAgentToken(SecretOf(token), now_());
  }

  std::size_t Live() override { return live_; }

  void Configure(AnonymousConfig config) override {
    // Comes first because `config` is moved away on the next line.
    known_.SetCapacity(fleetAnonCapacity(config), now_());
    sessions_.Configure(std::move(config));
  }

  // Counts before the first sleep, so Live has a figure from Redis early, and returns once the
  // sleep reports that `ctx` ended.
  asio::awaitable<void> Run(Context ctx) override {
    for (;;) {
      Context bounded = ctx.with_timeout(options_.Wait);
      auto live = co_await sessions_.Live(bounded);
      // While Redis cannot tell, the last count stands.
      if (live) live_ = *live;
      bool slept = co_await ctx.sleep(options_.LiveRefresh);
      if (!slept) co_return;
    }
  }

 private:
  FleetAnonSessions sessions_;
  WallClock now_;
  FleetAnonStoreOptions options_;
  AnonRecordCache known_;
  std::size_t live_ = 0;
};

}  // namespace

// The caller owns the store, which keeps a reference to `link`; the link must outlive it.
std::unique_ptr<AnonStore> NewFleetAnonStore(redis::RedisLink& link, FleetAnonSettings settings, WallClock now,
                                             FleetAnonStoreOptions options) {
  return std::make_unique<FleetAnonStore>(link, std::move(settings), std::move(now), std::move(options));
}

}  // namespace harlune::relay
