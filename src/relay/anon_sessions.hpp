// Anonymous sessions: a public URL, a consumer token for its callers and an
// agent token for the one machine it serves, for a limited time. At most a
// configured number live at once on the relay, and per caller (an IPv4
// address or an IPv6 /64, see AddressKey). Tokens are kept only as digests;
// the plain tokens exist once, in the answer to the request that created
// them. The rules and texts are those of anon_rules.hpp, which the fleet's
// keeper (FleetAnonSessions) shares. Every operation costs what one session
// or one address holds, never what the whole relay holds. Loop-thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "relay/anon_rules.hpp"
#include "relay/config.hpp"

namespace harlune::relay {

class AnonSessions {
 public:
  AnonSessions(AnonymousConfig config, WallClock now);

  struct Created {
    const AnonRecord* Record = nullptr;
    std::string ConsumerToken;
    std::string AgentToken;
  };
  // A new session for the caller at `address`, for the machine `machineID`
  // (empty: the first to connect), or an error of one of the kinds of
  // anon_rules.hpp.
  Result<Created> Create(std::string_view address, std::string_view machineID);

  // The live session whose agent token is `token`. A token of a session that
  // ended a little while ago sets `expired` instead, so the agent can be told
  // the session is over rather than that its token is wrong.
  const AnonRecord* ByAgentToken(std::string_view token, bool& expired) const;
  // The live session with this id.
  const AnonRecord* ByID(std::string_view id) const;
  // Whether session `id` serves the machine `machineID`: true when it is the
  // session's machine, or when the session had none yet and now has this one.
  bool ClaimMachine(std::string_view id, std::string_view machineID);
  bool Expired(const AnonRecord& record) const { return now_() >= record.ExpiresAt; }

  // Stops counting sessions that ended, and forgets those that ended more
  // than the grace period ago. Each session is visited once at each step,
  // so its cost is spread over the requests.
  void Sweep();
  // Sessions live now.
  std::size_t Live();

  // New settings, for the sessions created from now on: those live keep
  // their ends, and a lower cap refuses new ones until enough have ended.
  void Configure(AnonymousConfig config) { config_ = std::move(config); }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  using Time = std::chrono::system_clock::time_point;

  void forget(AnonRecord* record);

  AnonymousConfig config_;
  WallClock now_;
  std::map<std::string, AnonRecord, std::less<>> sessions_;  // by id
  std::map<Digest, AnonRecord*> byAgentToken_;               // by the digest of the agent token
  std::multimap<Time, AnonRecord*> live_;                     // live sessions by their end
  std::multimap<Time, AnonRecord*> ended_;                    // ended ones, still recognised
  std::map<std::string, std::multiset<Time>, std::less<>> liveByAddress_;  // the ends of each caller's live ones
};

}  // namespace harlune::relay
