#include "relay/anon_sessions.hpp"

#include "relay/caller_address.hpp"

namespace harlune::relay {

namespace {

// Random bytes behind each token and id: 256 bits for the tokens, 96 bits
// for the id, which only has to be unguessable enough not to be enumerated.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kIDBytes = 12;

}  // namespace

AnonSessions::AnonSessions(AnonymousConfig config, WallClock now) : config_(std::move(config)), now_(std::move(now)) {}

std::chrono::seconds AnonSessions::retryAfter(Time end) const {
  auto left = std::chrono::ceil<std::chrono::seconds>(end - now_());
  return std::max(left, std::chrono::seconds(1));
}

Result<AnonSessions::Created> AnonSessions::Create(std::string_view address, std::string_view machineID) {
  if (machineID.size() > kMaxMachineIDBytes) {
    return fail(Error::with(AnonBadRequestKind{},
                            "machineId must be at most " + std::to_string(kMaxMachineIDBytes) + " bytes"));
  }
  Sweep();
  std::string key = AddressKey(address);
  if (auto mine = liveByAddress_.find(key);
      mine != liveByAddress_.end() && mine->second.size() >= static_cast<std::size_t>(config_.PerAddress)) {
    return fail(Error::with(AnonLimitKind{retryAfter(*mine->second.begin())},
                            "only " + std::to_string(config_.PerAddress) + " anonymous session(s) per address at a time"));
  }
  if (live_.size() >= static_cast<std::size_t>(config_.MaxSessions)) {
    return fail(Error::with(AnonFullKind{retryAfter(live_.begin()->first)},
                            "this relay holds as many anonymous sessions as it serves at once (" +
                                std::to_string(config_.MaxSessions) + "); try again later, or use an agent token"));
  }
  auto id = NewToken("", kIDBytes);
  auto consumer = NewToken("hlc_", kTokenBytes);
  auto agent = NewToken("hla_", kTokenBytes);
  if (!id) return fail(id.error());
  if (!consumer) return fail(consumer.error());
  if (!agent) return fail(agent.error());
  AnonRecord r;
  r.ID = *id;
  r.ConsumerToken = SecretOf(*consumer);
  r.AgentToken = SecretOf(*agent);
  r.AddressKey = std::move(key);
  r.MachineID = std::string(machineID);
  r.ExpiresAt = std::chrono::time_point_cast<std::chrono::seconds>(now_() + config_.TTL);
  if (byAgentToken_.contains(r.AgentToken.Digest)) return fail(Error::make("anonymous session token collision"));
  auto [it, inserted] = sessions_.emplace(r.ID, std::move(r));
  if (!inserted) return fail(Error::make("anonymous session id collision"));
  AnonRecord* record = &it->second;
  byAgentToken_.emplace(record->AgentToken.Digest, record);
  live_.emplace(record->ExpiresAt, record);
  liveByAddress_[record->AddressKey].insert(record->ExpiresAt);

  Created out;
  out.Record = record;
  out.ConsumerToken = std::move(*consumer);
  out.AgentToken = std::move(*agent);
  return out;
}

const AnonRecord* AnonSessions::ByAgentToken(std::string_view token, bool& expired) const {
  expired = false;
  // Looked up by digest: how long the search takes depends on the digest of
  // the presented token, which tells nothing about any stored token.
  auto it = byAgentToken_.find(SecretOf(token).Digest);
  if (it == byAgentToken_.end()) return nullptr;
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
  if (it == sessions_.end() || machineID.empty() || machineID.size() > kMaxMachineIDBytes) return false;
  AnonRecord& r = it->second;
  if (r.MachineID.empty()) r.MachineID = std::string(machineID);
  return r.MachineID == machineID;
}

void AnonSessions::Sweep() {
  auto now = now_();
  while (!live_.empty() && live_.begin()->first <= now) {
    AnonRecord* r = live_.begin()->second;
    live_.erase(live_.begin());
    auto mine = liveByAddress_.find(r->AddressKey);
    if (mine != liveByAddress_.end()) {
      if (auto one = mine->second.find(r->ExpiresAt); one != mine->second.end()) mine->second.erase(one);
      if (mine->second.empty()) liveByAddress_.erase(mine);
    }
    ended_.emplace(r->ExpiresAt, r);
  }
  // Remembering ended sessions must not cost more than the live ones do,
  // however short their lifetime is configured.
  auto cutoff = now - kAnonGrace;
  while (!ended_.empty() &&
         (ended_.begin()->first < cutoff || ended_.size() > static_cast<std::size_t>(config_.MaxSessions))) {
    AnonRecord* r = ended_.begin()->second;
    ended_.erase(ended_.begin());
    forget(r);
  }
}

void AnonSessions::forget(AnonRecord* record) {
  byAgentToken_.erase(record->AgentToken.Digest);
  if (auto it = sessions_.find(record->ID); it != sessions_.end()) sessions_.erase(it);  // `record` dies here
}

std::size_t AnonSessions::Live() {
  Sweep();
  return live_.size();
}

}  // namespace harlune::relay
