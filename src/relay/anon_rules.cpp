/*
 * Builds new anonymous sessions and the refusals given in their place, and checks machine ids,
 * session ids and agent tokens, without holding state of its own. MakeAnonSession and the shape
 * checks share the same prefixes and byte counts, so they have to change together. AnonRetryAfter
 * turns a session's end into the wait that the limit and full refusals carry beside their text.
 */
#include "relay/anon_rules.hpp"

#include <algorithm>

namespace harlune::relay {

namespace {

// Random bytes behind each token and id: 256 bits for the tokens, 96 bits
// for the id, which only has to be unguessable enough not to be enumerated.
constexpr std::size_t kAnonTokenBytes = 32;
constexpr std::size_t kAnonIDBytes = 12;
// What the tokens start with, so that a token tells what it is for.
constexpr std::string_view kAnonConsumerPrefix = "hlc_";
constexpr std::string_view kAnonAgentPrefix = "hla_";

}  // namespace

Error CheckAnonMachineID(std::string_view machineID) {
  // Counted in bytes, not characters: 128 pass, 129 are refused.
  if (machineID.size() <= kMaxMachineIDBytes) return {};
  return Error::with(AnonBadRequestKind{}, "machineId must be at most " + std::to_string(kMaxMachineIDBytes) + " bytes");
}

bool ClaimableMachineID(std::string_view machineID) {
  return !machineID.empty() && machineID.size() <= kMaxMachineIDBytes;
}

bool AnonIDShaped(std::string_view id) { return TokenShaped(id, "", kAnonIDBytes); }

bool AnonAgentTokenShaped(std::string_view token) { return TokenShaped(token, kAnonAgentPrefix, kAnonTokenBytes); }

Result<NewAnonSession> MakeAnonSession(std::string addressKey, std::string_view machineID,
                                       std::chrono::system_clock::time_point now, std::chrono::seconds ttl) {
  auto id = NewToken("", kAnonIDBytes);
  auto consumer = NewToken(kAnonConsumerPrefix, kAnonTokenBytes);
  auto agent = NewToken(kAnonAgentPrefix, kAnonTokenBytes);
  // One failed draw discards all three values, so no partly filled session is returned.
  if (!id) return fail(id.error());
  if (!consumer) return fail(consumer.error());
  if (!agent) return fail(agent.error());
  NewAnonSession s;
  s.Record.ID = std::move(*id);
  // The digests are taken while the plain strings are still intact; they are moved into the result
  // only further down.
  s.Record.ConsumerToken = SecretOf(*consumer);
  s.Record.AgentToken = SecretOf(*agent);
  s.Record.AddressKey = std::move(addressKey);
  s.Record.MachineID = std::string(machineID);
  // The cast drops the fraction, so a session may end up to a second early: made at 100.7 with a
  // ttl of 60 it ends at 160, not 160.7.
  s.Record.ExpiresAt = std::chrono::time_point_cast<std::chrono::seconds>(now + ttl);
  s.ConsumerToken = std::move(*consumer);
  s.AgentToken = std::move(*agent);
  return s;
}

std::chrono::seconds AnonRetryAfter(std::chrono::system_clock::time_point end,
                                    std::chrono::system_clock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::seconds>(end - now);
  // An end 10.2 seconds away gives 11; one that is now or already past gives zero or less and is
  // raised to 1.
  return std::max(left, std::chrono::seconds(1));
}

Error AnonLimitError(int perAddress, std::chrono::seconds retryAfter) {
  return Error::with(AnonLimitKind{retryAfter},
                     "only " + std::to_string(perAddress) + " anonymous session(s) per address at a time");
}

Error AnonFullError(int maxSessions, std::chrono::seconds retryAfter) {
  return Error::with(AnonFullKind{retryAfter}, "this relay holds as many anonymous sessions as it serves at once (" +
                                                   std::to_string(maxSessions) +
                                                   "); try again later, or use an agent token");
}

Error AnonCollisionError(std::string_view what) {
  return Error::make("anonymous session " + std::string(what) + " collision");
}

}  // namespace harlune::relay
