// What every keeper of anonymous sessions applies, whether the sessions sit
// in the relay's memory (AnonSessions) or in the fleet's Redis
// (FleetAnonSessions): the record, the refusals and their texts, the bounds
// of a machine id, new ids and tokens, and how ends and waits are counted.
// Both keepers take these from here, so a caller meets the same rules and
// the same words on a lone relay and on any node of a fleet. Pure logic.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "relay/secret.hpp"

namespace harlune::relay {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The longest machine id an anonymous session takes.
inline constexpr std::size_t kMaxMachineIDBytes = 128;

// How long an ended session's agent token is still recognised (and answered
// with "session expired" instead of "bad token"). At most as many ended
// sessions as may be live are remembered; beyond that the oldest are
// forgotten early.
inline constexpr std::chrono::hours kAnonGrace{1};

struct AnonRecord {
  std::string ID;  // in the public URL: <public URL>/a/<id>
  Secret ConsumerToken;
  Secret AgentToken;
  std::string AddressKey;  // AddressKey of the caller that asked for it
  // The one machine it serves: the one named in the request, else the first
  // that connected. Empty until then.
  std::string MachineID;
  std::chrono::system_clock::time_point ExpiresAt;
};

// What an agent token tells of a session, to the relay that lets its agent
// in.
struct AnonAgentTokenMatch {
  std::optional<AnonRecord> Live;  // the live session whose agent token it is
  // The token's session ended less than kAnonGrace ago, so the agent can be
  // told the session is over rather than that its token is wrong.
  bool Expired = false;
};

// Kinds of a refused Create:
struct AnonLimitKind {  // the caller holds its share of sessions: 429
  std::chrono::seconds RetryAfter{0};  // until the oldest of them expires
};
struct AnonFullKind {  // the relay holds its most sessions: 503
  std::chrono::seconds RetryAfter{0};  // until the oldest live session expires
};
struct AnonBadRequestKind {};  // the request asks for something not allowed: 400

// An AnonBadRequestKind error when a session is asked for a machine id
// longer than it takes; empty when the id is fine (empty included: the first
// machine to connect).
Error CheckAnonMachineID(std::string_view machineID);
// Whether a connecting machine names itself in a way a session can be bound
// to: not empty and not too long.
bool ClaimableMachineID(std::string_view machineID);

// Whether `id` and `token` have the shape of the ids and agent tokens
// MakeAnonSession makes, so a keeper far away need not be asked about
// anything else.
bool AnonIDShaped(std::string_view id);
bool AnonAgentTokenShaped(std::string_view token);

// A new session: its id and both tokens in plain text (they exist once, in
// the answer to the caller), and its record with only the tokens' digests,
// for `addressKey` and `machineID`, ending `ttl` after `now` on a whole
// second.
struct NewAnonSession {
  AnonRecord Record;
  std::string ConsumerToken;
  std::string AgentToken;
};
Result<NewAnonSession> MakeAnonSession(std::string addressKey, std::string_view machineID,
                                       std::chrono::system_clock::time_point now, std::chrono::seconds ttl);

// How long a refused caller waits for the place that frees up at `end`:
// whole seconds rounded up, at least one.
std::chrono::seconds AnonRetryAfter(std::chrono::system_clock::time_point end,
                                    std::chrono::system_clock::time_point now);

// The refusals, with the texts callers read.
Error AnonLimitError(int perAddress, std::chrono::seconds retryAfter);
Error AnonFullError(int maxSessions, std::chrono::seconds retryAfter);
// A new id or token that is taken already: only a broken random source
// gets here. `what` is "id" or "token".
Error AnonCollisionError(std::string_view what);

}  // namespace harlune::relay
