// Anonymous sessions: a public URL, a consumer token for its callers and an
// agent token for the machine, for a limited time, at most a configured
// number per client address at once. Tokens are kept only as digests; the
// plain tokens exist once, in the answer to the request that created them.
// Loop-thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "relay/config.hpp"
#include "relay/secret.hpp"

namespace harlune::relay {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct AnonRecord {
  std::string ID;  // in the public URL: <public URL>/a/<id>
  Secret ConsumerToken;
  Secret AgentToken;
  std::string Address;    // the client address that asked for it
  std::string MachineID;  // as the agent gave it
  std::chrono::system_clock::time_point ExpiresAt;
};

// Kind payload of a refusal because the address holds its share of sessions.
struct AnonLimitKind {
  std::chrono::seconds RetryAfter{0};  // until the oldest of them expires
};

class AnonSessions {
 public:
  AnonSessions(AnonymousConfig config, WallClock now);

  struct Created {
    const AnonRecord* Record = nullptr;
    std::string ConsumerToken;
    std::string AgentToken;
  };
  // A new session for `address`, or an error of kind AnonLimitKind.
  Result<Created> Create(const std::string& address, const std::string& machineID);

  // The live session whose agent token is `token`. A token of a session that
  // ended a little while ago sets `expired` instead, so the agent can be told
  // the session is over rather than that its token is wrong.
  const AnonRecord* ByAgentToken(std::string_view token, bool& expired) const;
  // The live session with this id.
  const AnonRecord* ByID(std::string_view id) const;
  bool Expired(const AnonRecord& record) const { return now_() >= record.ExpiresAt; }
  // Forgets sessions that ended more than the grace period ago.
  void Sweep();

  std::size_t Live() const;

 private:
  std::size_t liveFor(const std::string& address, std::chrono::system_clock::time_point& oldest) const;

  AnonymousConfig config_;
  WallClock now_;
  std::map<std::string, AnonRecord, std::less<>> sessions_;  // by id
};

// How long an ended session's agent token is still recognised (and answered
// with "session expired" instead of "bad token").
inline constexpr std::chrono::hours kAnonGrace{1};

}  // namespace harlune::relay
