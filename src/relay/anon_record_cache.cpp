#include "relay/anon_record_cache.hpp"

namespace harlune::relay {

AnonRecordCache::AnonRecordCache(std::size_t capacity, Forgotten forgotten)
    : capacity_(capacity), forgotten_(std::move(forgotten)) {}

void AnonRecordCache::erase(Records::iterator it, bool tell) {
  std::string id = it->first;
  ends_.erase(it->second.End);
  // The index names this record only if no other record took its digest.
  if (auto agent = byAgent_.find(it->second.Record.AgentToken.Digest);
      agent != byAgent_.end() && agent->second == &it->first) {
    byAgent_.erase(agent);
  }
  records_.erase(it);
  if (tell && forgotten_) forgotten_(id);
}

void AnonRecordCache::trim(Time now, std::size_t keep) {
  while (!ends_.empty() && (ends_.begin()->first <= now || records_.size() > keep)) {
    auto it = records_.find(*ends_.begin()->second);
    if (it == records_.end()) {
      ends_.erase(ends_.begin());  // cannot happen: every end names a record
      continue;
    }
    erase(it, true);
  }
}

void AnonRecordCache::Put(const AnonRecord& record, Time now) {
  trim(now, capacity_);
  if (now >= record.ExpiresAt || capacity_ == 0) return;
  if (auto old = records_.find(record.ID); old != records_.end()) {
    // The same session read again: replaced without being forgotten.
    erase(old, false);
  } else {
    trim(now, capacity_ - 1);
  }
  auto it = records_.emplace(record.ID, Entry{record, {}}).first;
  const std::string* id = &it->first;
  it->second.End = ends_.emplace(record.ExpiresAt, id);
  byAgent_[record.AgentToken.Digest] = id;
}

const AnonRecord* AnonRecordCache::ByID(std::string_view id, Time now) {
  trim(now, capacity_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second.Record;
}

bool AnonRecordCache::HasAgentToken(const Secret& token, Time now) {
  trim(now, capacity_);
  // Looked up by digest: how long the search takes depends on the digest of
  // the presented token, which tells nothing about any stored token.
  return byAgent_.find(token.Digest) != byAgent_.end();
}

void AnonRecordCache::SetCapacity(std::size_t capacity, Time now) {
  capacity_ = capacity;
  trim(now, capacity_);
}

}  // namespace harlune::relay
