// What a fleet node remembers of the anonymous sessions it has seen (made
// here, or found here by id or agent token) until each ends. A session's
// id, tokens and end never change once it is made, and nothing takes a
// session back before its end, so a remembered record stays true until
// then: the node answers the public URL of a session it knows without
// asking Redis (also while Redis cannot be reached, so its own agents go on
// serving), and its reserve of connections for agents, which cannot wait,
// recognises those sessions' agent tokens. The machine a session serves may
// change after it is remembered: that is always asked of Redis.
//
// At most `capacity` records; beyond that the one that ends soonest is
// forgotten first. Each forgotten record (ended or pushed out) is told to
// `forgotten`, so that what the node keeps about the session elsewhere can
// go with it. Pure logic; loop-thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "relay/anon_rules.hpp"

namespace harlune::relay {

class AnonRecordCache {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Forgotten = std::function<void(const std::string& id)>;

  AnonRecordCache(std::size_t capacity, Forgotten forgotten);
  AnonRecordCache(const AnonRecordCache&) = delete;
  AnonRecordCache& operator=(const AnonRecordCache&) = delete;

  // Remembers `record` (again: the newer copy wins) unless it has ended.
  void Put(const AnonRecord& record, Time now);
  // The remembered live session with this id, or null; valid until the
  // cache next changes.
  const AnonRecord* ByID(std::string_view id, Time now);
  // Whether a remembered live session has this agent token (a digest).
  bool HasAgentToken(const Secret& token, Time now);
  // A lower capacity forgets the soonest to end at once.
  void SetCapacity(std::size_t capacity, Time now);
  std::size_t Size() const { return records_.size(); }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  using Ends = std::multimap<Time, const std::string*>;
  struct Entry {
    AnonRecord Record;
    Ends::iterator End;
  };
  using Records = std::map<std::string, Entry, std::less<>>;

  // Forgets what ended by `now`, then the soonest to end until at most `keep` are left.
  void trim(Time now, std::size_t keep);
  void erase(Records::iterator it, bool tell);

  std::size_t capacity_;
  Forgotten forgotten_;
  Records records_;                                 // by id
  Ends ends_;                                       // ids by their end
  std::map<Digest, const std::string*> byAgent_;    // ids by the digest of the agent token
};

}  // namespace harlune::relay
