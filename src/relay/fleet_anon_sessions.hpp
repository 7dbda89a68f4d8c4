// Anonymous sessions shared by a fleet of relays through Redis: a session
// created on one node is known on every node (its public URL works through
// any of them, its agent may connect to any of them), and the limits per
// caller and on the whole relay hold across the fleet. The rules, refusals
// and texts are those of the lone relay's AnonSessions (anon_rules.hpp).
// Tokens are kept only as digests; the plain tokens exist once, in Create's
// answer.
//
// Keys, under KeyPrefix:
//   anon:<id>             hash: id, consumer and agent token digests (hex),
//                         address key, machine id, expiresAt (ms since the
//                         epoch)
//   anon-agent:<digest>   string: the id of the session whose agent token
//                         has this digest (hex)
//   anon-live             sorted set: ids of live sessions, scored by their
//                         end (ms)
//   anon-ended            sorted set: ids of ended sessions still
//                         recognised, by their end
//   anon-address:<key>    sorted set: ids of one caller's live sessions, by
//                         their end
// A session's hash and index key live for its time plus kAnonGrace. Their
// time-to-live is relative (PEXPIRE), counted from creation: a Redis whose
// clock differs from the nodes' neither drops a session early nor keeps it
// long. Whether a session is live or ended is decided by comparing its end
// with the node's clock, never by a key's presence alone.
//
// Every operation fails with the link's error when Redis cannot be reached
// (its RedisUnavailableKind kept in the chain). Loop-thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "redis/redis_link.hpp"
#include "relay/anon_rules.hpp"
#include "relay/config.hpp"

namespace harlune::relay {

struct FleetAnonSettings {
  std::string KeyPrefix = "harlune:";
  AnonymousConfig Anonymous;
};

class FleetAnonSessions {
 public:
  // `link` outlives this object; `now` is the wall clock that sets and judges
  // sessions' ends.
  FleetAnonSessions(redis::RedisLink& link, FleetAnonSettings settings, WallClock now);

  const FleetAnonSettings& Settings() const { return settings_; }
  // New settings, for the sessions created from now on: those live keep
  // their ends, and a lower cap refuses new ones until enough have ended.
  void Configure(AnonymousConfig config) { settings_.Anonymous = std::move(config); }

  // The session and its plain tokens.
  using Created = NewAnonSession;
  // A new session for the caller at `address`, for the machine `machineID`
  // (empty: the first to connect), or an error of one of the kinds of
  // anon_rules.hpp. The check of both limits and the writing are one atomic
  // step on Redis, so nodes creating at once cannot pass a limit together.
  asio::awaitable<Result<Created>> Create(Context ctx, std::string_view address, std::string_view machineID);

  using AgentTokenMatch = AnonAgentTokenMatch;
  asio::awaitable<Result<AgentTokenMatch>> ByAgentToken(Context ctx, std::string_view token);
  // The live session with this id; nullopt when there is none.
  asio::awaitable<Result<std::optional<AnonRecord>>> ByID(Context ctx, std::string_view id);
  // Whether session `id` serves the machine `machineID`: true when it is the
  // session's machine, or when the session had none yet and now has this
  // one. Atomic: of two nodes claiming at once for different machines, one
  // wins.
  asio::awaitable<Result<bool>> ClaimMachine(Context ctx, std::string_view id, std::string_view machineID);
  // Sessions live now in the whole fleet (for the metrics).
  asio::awaitable<Result<std::size_t>> Live(Context ctx);

 private:
  // KeyPrefix and `rest`: a whole key, or the start of one kind of key.
  std::string key(std::string_view rest) const;

  redis::RedisLink& link_;
  FleetAnonSettings settings_;
  WallClock now_;
};

}  // namespace harlune::relay
