// Anonymous sessions as the relay uses them, wherever they are kept: in the
// relay's memory when it runs alone (NewMemoryAnonStore, over AnonSessions),
// in the fleet's Redis when it is a node of a fleet (NewFleetAnonStore in
// fleet_anon_store.hpp, over FleetAnonSessions), where a session made on any
// node works on every node. Both keepers apply the rules and texts of
// anon_rules.hpp; this interface only lets the relay await either.
//
// The in-memory store's operations complete at once and never fail for
// want of a store. The fleet's fail with AnonUnavailableKind while Redis
// cannot answer: the relay then answers 503 (kAnonUnavailableMessage), and
// the caller or agent tries again. Loop-thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "relay/anon_rules.hpp"
#include "relay/config.hpp"

namespace harlune::relay {

// Kind of an error of a store that could not answer: unreachable, too slow,
// or refusing commands. Nothing is known of the session then, either way.
struct AnonUnavailableKind {};

// What a caller or an agent is told when the store could not answer.
inline constexpr std::string_view kAnonUnavailableMessage =
    "anonymous sessions are unavailable: the relay cannot reach its store";

class AnonStore {
 public:
  virtual ~AnonStore() = default;

  // A new session for the caller at `address`, for the machine `machineID`
  // (empty: the first to connect): its record and its plain tokens, which
  // exist only in this answer. Refusals are of the kinds of anon_rules.hpp.
  virtual asio::awaitable<Result<NewAnonSession>> Create(Context ctx, std::string address, std::string machineID) = 0;
  // The session whose agent token is `token`: live, ended a little while
  // ago, or neither.
  virtual asio::awaitable<Result<AnonAgentTokenMatch>> ByAgentToken(Context ctx, std::string token) = 0;
  // The live session with this id; nullopt when there is none.
  virtual asio::awaitable<Result<std::optional<AnonRecord>>> ByID(Context ctx, std::string id) = 0;
  // Whether session `id` serves the machine `machineID`: true when it is the
  // session's machine, or when the session had none yet and now has this
  // one (of two claiming at once, on any node, one wins).
  virtual asio::awaitable<Result<bool>> ClaimMachine(Context ctx, std::string id, std::string machineID) = 0;

  // For the HTTP server's reserve of connections for agents, which cannot
  // wait: whether `token` is an agent token of a session this store knows
  // without asking anyone. Never true for a token it has not seen.
  virtual bool KnowsAgentToken(std::string_view token) = 0;
  // Sessions live now, for the metrics; may be a few seconds old.
  virtual std::size_t Live() = 0;
  // New settings, for the sessions created from now on.
  virtual void Configure(AnonymousConfig config) = 0;

  // The store's own background work, until `ctx` ends; returns at once for
  // a store that has none.
  virtual asio::awaitable<void> Run(Context ctx) = 0;
};

// The sessions of a relay that runs alone, in its memory; `now` sets and
// judges their ends.
std::unique_ptr<AnonStore> NewMemoryAnonStore(AnonymousConfig config, WallClock now);

}  // namespace harlune::relay
