/*
 * Keeps anonymous sessions in memory: sessions_ owns the records and the token and time indexes
 * point into it. Create enters a session in the live indexes, Sweep moves it to ended_ once its
 * end has passed, and forget finally drops it. Create and Live sweep before they count, while ByID
 * and ByAgentToken change nothing and compare the end with the clock. The raw pointers hold
 * because a std::map never moves its elements.
 */
#include "relay/anon_sessions.hpp"

#include "relay/caller_address.hpp"

namespace harlune::relay {

AnonSessions::AnonSessions(AnonymousConfig config, WallClock now) : config_(std::move(config)), now_(std::move(now)) {}

Result<AnonSessions::Created> AnonSessions::Create(std::string_view address, std::string_view machineID) {
  if (Error bad = CheckAnonMachineID(machineID)) return fail(bad);
  // Without this, sessions that have ended would still fill the address's share and the relay's
  // cap.
  Sweep();
  auto now = now_();
  std::string key = AddressKey(address);
  if (auto mine = liveByAddress_.find(key);
      mine != liveByAddress_.end() && mine->second.size() >= static_cast<std::size_t>(config_.PerAddress)) {
    // The set is ordered, so its first element is the soonest end; it is never empty here, because
    // Sweep removes an address along with its last end.
    return fail(AnonLimitError(config_.PerAddress, AnonRetryAfter(*mine->second.begin(), now)));
  }
  if (live_.size() >= static_cast<std::size_t>(config_.MaxSessions)) {
    return fail(AnonFullError(config_.MaxSessions, AnonRetryAfter(live_.begin()->first, now)));
  }
  auto made = MakeAnonSession(std::move(key), machineID, now, config_.TTL);
  if (!made) return fail(made.error());
  // Both collision checks come before the other indexes are touched, so a refused session leaves
  // nothing behind.
  if (byAgentToken_.contains(made->Record.AgentToken.Digest)) return fail(AnonCollisionError("token"));
  // The key is copied before the record is moved, since a pair builds its first member first.
  auto [it, inserted] = sessions_.emplace(made->Record.ID, std::move(made->Record));
  if (!inserted) return fail(AnonCollisionError("id"));
  AnonRecord* record = &it->second;
  byAgentToken_.emplace(record->AgentToken.Digest, record);
  live_.emplace(record->ExpiresAt, record);
  liveByAddress_[record->AddressKey].insert(record->ExpiresAt);

  Created out;
  // Points into sessions_, so it is good only until a later Sweep forgets the record.
  out.Record = record;
  out.ConsumerToken = std::move(made->ConsumerToken);
  out.AgentToken = std::move(made->AgentToken);
  return out;
}

const AnonRecord* AnonSessions::ByAgentToken(std::string_view token, bool& expired) const {
  expired = false;
  // Looked up by digest: how long the search takes depends on the digest of
  // the presented token, which tells nothing about any stored token.
  auto it = byAgentToken_.find(SecretOf(token).Digest);
  if (it == byAgentToken_.end()) return nullptr;
  // The token index keeps ended sessions until they are forgotten, so a match may already be over.
  if (Expired(*it->second)) {
    expired = true;
    return nullptr;
  }
  return it->second;
}

const AnonRecord* AnonSessions::ByID(std::string_view id) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || Expired(it->second)) return nullptr;
  return &it->second;
}

bool AnonSessions::ClaimMachine(std::string_view id, std::string_view machineID) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !ClaimableMachineID(machineID)) return false;
  AnonRecord& r = it->second;
  // The first claim binds and later ones only compare: after "a" has claimed, "b" gets false and
  // "a" still gets true.
  if (r.MachineID.empty()) r.MachineID = std::string(machineID);
  return r.MachineID == machineID;
}

void AnonSessions::Sweep() {
  auto now = now_();
  // Ordered by end, so the loop stops at the first session still running; an end equal to now
  // counts as over, as in Expired.
  while (!live_.empty() && live_.begin()->first <= now) {
    AnonRecord* r = live_.begin()->second;
    live_.erase(live_.begin());
    auto mine = liveByAddress_.find(r->AddressKey);
    if (mine != liveByAddress_.end()) {
      // Erases one entry by iterator; erasing by value would also drop the address's other
      // sessions that end in the same second.
      if (auto one = mine->second.find(r->ExpiresAt); one != mine->second.end()) mine->second.erase(one);
      if (mine->second.empty()) liveByAddress_.erase(mine);
    }
    ended_.emplace(r->ExpiresAt, r);
  }
  // Remembering ended sessions must not cost more than the live ones do,
  // however short their lifetime is configured.
  auto cutoff = now - kAnonGrace;
  // The oldest end is in front, so it goes first under either condition: with MaxSessions 2 and
  // three ended sessions, one is forgotten even within the grace period.
  while (!ended_.empty() &&
         (ended_.begin()->first < cutoff || ended_.size() > static_cast<std::size_t>(config_.MaxSessions))) {
    AnonRecord* r = ended_.begin()->second;
    ended_.erase(ended_.begin());
    forget(r);
  }
}

// The caller must have taken the record out of live_ and ended_ already, or they would keep a
// dangling pointer. The token index is cleared first because its key is read from the record.
void AnonSessions::forget(AnonRecord* record) {
  byAgentToken_.erase(record->AgentToken.Digest);
  if (auto it = sessions_.find(record->ID); it != sessions_.end()) sessions_.erase(it);  // `record` dies here
}

std::size_t AnonSessions::Live() {
  Sweep();
  return live_.size();
}

}  // namespace harlune::relay
