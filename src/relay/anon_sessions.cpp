#include "relay/anon_sessions.hpp"

namespace harlune::relay {

namespace {

// Random bytes behind each token and id: 256 bits for the tokens, 96 bits
// for the id, which only has to be unguessable enough not to be enumerated.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kIDBytes = 12;

}  // namespace

AnonSessions::AnonSessions(AnonymousConfig config, WallClock now) : config_(std::move(config)), now_(std::move(now)) {}

std::size_t AnonSessions::liveFor(const std::string& address, std::chrono::system_clock::time_point& oldest) const {
  auto now = now_();
  std::size_t n = 0;
  oldest = std::chrono::system_clock::time_point::max();
  for (const auto& [id, s] : sessions_) {
    if (s.Address != address || now >= s.ExpiresAt) continue;
    ++n;
    oldest = std::min(oldest, s.ExpiresAt);
  }
  return n;
}

Result<AnonSessions::Created> AnonSessions::Create(const std::string& address, const std::string& machineID) {
  Sweep();
  std::chrono::system_clock::time_point oldest;
  if (liveFor(address, oldest) >= static_cast<std::size_t>(config_.PerAddress)) {
    auto left = std::chrono::ceil<std::chrono::seconds>(oldest - now_());
    if (left.count() < 1) left = std::chrono::seconds(1);
    return fail(Error::with(AnonLimitKind{left}, "only " + std::to_string(config_.PerAddress) +
                                                     " anonymous session(s) per address at a time"));
  }
  Created out;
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
  r.Address = address;
  r.MachineID = machineID;
  r.ExpiresAt = std::chrono::time_point_cast<std::chrono::seconds>(now_() + config_.TTL);
  auto [it, inserted] = sessions_.emplace(r.ID, std::move(r));
  if (!inserted) return fail(Error::make("anonymous session id collision"));
  out.Record = &it->second;
  out.ConsumerToken = std::move(*consumer);
  out.AgentToken = std::move(*agent);
  return out;
}

const AnonRecord* AnonSessions::ByAgentToken(std::string_view token, bool& expired) const {
  expired = false;
  Secret presented = SecretOf(token);
  const AnonRecord* found = nullptr;
  // Every session is compared: the time taken tells nothing about which.
  for (const auto& [id, s] : sessions_) {
    if (Same(presented, s.AgentToken)) found = &s;
  }
  if (found && Expired(*found)) {
    expired = true;
    return nullptr;
  }
  return found;
}

const AnonRecord* AnonSessions::ByID(std::string_view id) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || Expired(it->second)) return nullptr;
  return &it->second;
}

void AnonSessions::Sweep() {
  auto cutoff = now_() - kAnonGrace;
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.ExpiresAt < cutoff; });
}

std::size_t AnonSessions::Live() const {
  auto now = now_();
  std::size_t n = 0;
  for (const auto& [id, s] : sessions_) n += now < s.ExpiresAt ? 1 : 0;
  return n;
}

}  // namespace harlune::relay
