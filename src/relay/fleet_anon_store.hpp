// The anonymous sessions of a fleet node: FleetAnonSessions (the sessions in
// the fleet's Redis) behind the relay's AnonStore, so that a session made on
// any node works on every node.
//
// What it adds to FleetAnonSessions:
// - each Redis call is bounded by Wait; a failure to reach Redis, a Redis
//   that refuses commands, or one that answers too late is an error of
//   AnonUnavailableKind (the relay answers 503);
// - the sessions this node has seen are remembered until they end
//   (AnonRecordCache): a public URL of one of them is answered without
//   Redis, also while Redis is down, and KnowsAgentToken recognises their
//   agent tokens without waiting. An agent's handshake (ByAgentToken,
//   ClaimMachine) always asks Redis;
// - an id or agent token that cannot be one this relay made is answered
//   without asking Redis;
// - Live is a count read from Redis every LiveRefresh (by Run) and counted
//   up at each Create here, so a scrape never waits on Redis.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "redis/redis_link.hpp"
#include "relay/anon_store.hpp"
#include "relay/fleet_anon_sessions.hpp"

namespace harlune::relay {

struct FleetAnonStoreOptions {
  // The longest one Redis call may take before Redis counts as unreachable.
  std::chrono::milliseconds Wait{5'000};
  // How often the fleet's count of live sessions is read again.
  std::chrono::milliseconds LiveRefresh{5'000};
  // Told the id of each session the node no longer remembers.
  std::function<void(const std::string& id)> OnForgotten;
};

// `link` outlives the store; `now` sets and judges sessions' ends.
std::unique_ptr<AnonStore> NewFleetAnonStore(redis::RedisLink& link, FleetAnonSettings settings, WallClock now,
                                             FleetAnonStoreOptions options = {});

}  // namespace harlune::relay
