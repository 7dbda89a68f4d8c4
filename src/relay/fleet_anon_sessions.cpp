// The fleet's anonymous sessions in Redis. Create and ClaimMachine are the
// Lua scripts of fleet_anon_scripts.hpp (a check and a write no other node
// can come between); ByID is one HGETALL and ByAgentToken one script that
// follows the token's index to the session. Scripts go out with EVAL, as the
// fleet store's do: Redis caches what it compiled, and there is no NOSCRIPT
// to handle after a restart or a failover.
#include "relay/fleet_anon_sessions.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <utility>

#include "relay/caller_address.hpp"
#include "relay/fleet_anon_scripts.hpp"

namespace harlune::relay {

namespace {

using FleetAnonTime = std::chrono::system_clock::time_point;

// Key kinds under the prefix.
constexpr std::string_view kFleetAnonSession = "anon:";
// Kinds that end in a colon are completed with an id, a digest or an address key; anon-live and
// anon-ended are whole keys.
constexpr std::string_view kFleetAnonAgent = "anon-agent:";
constexpr std::string_view kFleetAnonLive = "anon-live";
constexpr std::string_view kFleetAnonEnded = "anon-ended";
constexpr std::string_view kFleetAnonAddress = "anon-address:";

// The fields of a session hash.
constexpr std::string_view kFleetAnonFieldID = "id";
constexpr std::string_view kFleetAnonFieldConsumer = "consumer";
// kCreate spells this field name out when it forgets a session: it reads the digest here to find
// the index key to delete. A rename has to be made in the script too.
constexpr std::string_view kFleetAnonFieldAgent = "agent";
constexpr std::string_view kFleetAnonFieldAddress = "address";
// Also spelled out in kClaimMachine, which tells a missing field (unknown session, 0) from an
// empty one (no machine yet, so it binds). The field is therefore written even when it is empty.
constexpr std::string_view kFleetAnonFieldMachine = "machine";
constexpr std::string_view kFleetAnonFieldExpires = "expiresAt";

// Cuts to whole milliseconds, the unit of the scores, the expiresAt field and the script
// arguments: 1,500.9 ms becomes 1500.
std::int64_t fleetAnonMillis(FleetAnonTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

FleetAnonTime fleetAnonTime(std::int64_t millis) { return FleetAnonTime(std::chrono::milliseconds(millis)); }

// An error reply keeps RedisErrorKind, which the store later turns into AnonUnavailableKind; a
// reply of the wrong shape gets no kind and stays a plain error.
Error fleetAnonUnexpected(const redis::RedisReply& reply) {
  if (reply.error()) return Error::with(redis::RedisErrorKind{}, reply.Text);
  return Error::make("unexpected reply from Redis");
}

// A session hash (HGETALL's field/value list) as a record; nullopt for an
// empty one, which is how Redis shows a key that is gone.
Result<std::optional<AnonRecord>> fleetAnonRecordFrom(const redis::RedisReply& reply) {
  // An odd number of items cannot be field/value pairs, so it is refused before the loop pairs
  // them up.
  if (reply.Kind != redis::RedisReply::Type::Array || reply.Items.size() % 2 != 0) {
    return fail(fleetAnonUnexpected(reply));
  }
  // Both a hash that is gone and the empty list kByAgentToken returns for an unknown token end
  // here, as no record rather than an error.
  if (reply.Items.empty()) return std::nullopt;
  // The views point into `reply`, which outlives the map; whatever goes into the record has to be
  // copied out of them.
  std::map<std::string_view, std::string_view> fields;
  for (std::size_t i = 0; i + 1 < reply.Items.size(); i += 2) {
    auto name = reply.Items[i].text();
    auto value = reply.Items[i + 1].text();
    if (!name || !value) return fail(fleetAnonUnexpected(reply));
    fields[*name] = *value;
  }
  // A missing field reads as empty. For the machine that means none bound yet; an empty id or end
  // is refused below.
  auto get = [&](std::string_view name) -> std::string_view {
    auto it = fields.find(name);
    return it == fields.end() ? std::string_view{} : it->second;
  };

  AnonRecord r;
  r.ID = get(kFleetAnonFieldID);
  // Checked before the other fields, since their errors name the session by this id.
  if (r.ID.empty()) return fail(Error::make("stored anonymous session without an id"));
  const std::string what = "stored anonymous session " + r.ID;
  auto consumer = SecretFromDigestHex(get(kFleetAnonFieldConsumer));
  if (!consumer) return fail(wrap(consumer.error(), what + " " + std::string(kFleetAnonFieldConsumer)));
  auto agent = SecretFromDigestHex(get(kFleetAnonFieldAgent));
  if (!agent) return fail(wrap(agent.error(), what + " " + std::string(kFleetAnonFieldAgent)));
  std::string_view expires = get(kFleetAnonFieldExpires);
  std::int64_t millis = 0;
  // from_chars stops at the first character that is no digit, so the end pointer is compared too:
  // "12ms" would give 12 but stop before "ms", and is refused. A number too large for 64 bits is
  // refused through `ec`.
  auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), millis);
  if (expires.empty() || ec != std::errc{} || end != expires.data() + expires.size()) {
    return fail(Error::make(what + ": " + std::string(kFleetAnonFieldExpires) + " is not a whole number"));
  }
  r.ConsumerToken = *consumer;
  r.AgentToken = *agent;
  r.AddressKey = get(kFleetAnonFieldAddress);
  r.MachineID = get(kFleetAnonFieldMachine);
  r.ExpiresAt = fleetAnonTime(millis);
  return r;
}

// Adds name and value together because kCreate hands everything from ARGV[11] on to HSET, which
// needs complete pairs.
void fleetAnonField(redis::Command& cmd, std::string_view name, std::string value) {
  cmd.emplace_back(name);
  cmd.push_back(std::move(value));
}

}  // namespace

FleetAnonSessions::FleetAnonSessions(redis::RedisLink& link, FleetAnonSettings settings, WallClock now)
    : link_(link), settings_(std::move(settings)), now_(std::move(now)) {}

std::string FleetAnonSessions::key(std::string_view rest) const {
  std::string k = settings_.KeyPrefix;
  k.append(rest);
  return k;
}

// Makes the id and tokens here, then lets kCreate sweep, check the limits and write in one step,
// and turns its verdict into the session or an error. Only the digests of the tokens go into the
// command.
asio::awaitable<Result<FleetAnonSessions::Created>> FleetAnonSessions::Create(Context ctx, std::string_view address,
                                                                              std::string_view machineID) {
  if (Error bad = CheckAnonMachineID(machineID)) co_return fail(bad);
  // A copy, because Configure may run while this coroutine waits on Redis: a refusal then names
  // the same limits the script was given.
  const AnonymousConfig config = settings_.Anonymous;
  // Read once, so the session's end, the script's sweep and the retry time are all reckoned from
  // the same moment.
  const FleetAnonTime now = now_();
  auto made = MakeAnonSession(AddressKey(address), machineID, now, config.TTL);
  if (!made) co_return fail(made.error());
  // Refers into `made`, so it must not be used once `made` has been moved into the answer.
  const AnonRecord& r = made->Record;
  // Used for the index key and for the hash's agent field. The two must agree, or forgetting the
  // session would miss its index key.
  const std::string agentHex = DigestHex(r.AgentToken);

  const std::int64_t nowMs = fleetAnonMillis(now);
  const std::int64_t endMs = fleetAnonMillis(r.ExpiresAt);
  const std::int64_t graceMs = std::chrono::duration_cast<std::chrono::milliseconds>(kAnonGrace).count();
  // Time-to-live in Redis, relative to now; at least a millisecond, since
  // PEXPIRE with none deletes the key.
  const std::int64_t liveMs = std::max<std::int64_t>(endMs - nowMs, 1);
  // The order is the script's contract: "5" makes the next five strings KEYS[1] to KEYS[5], and
  // the rest are ARGV from 1. The id is ARGV[10], so the pairs appended below start at ARGV[11];
  // an argument added before them shifts that start.
  redis::Command cmd{"EVAL",
                     std::string(fleet_anon_scripts::kCreate),
                     "5",
                     key(kFleetAnonLive),
                     key(kFleetAnonEnded),
                     key(kFleetAnonAddress) + r.AddressKey,
                     key(kFleetAnonSession) + r.ID,
                     key(kFleetAnonAgent) + agentHex,
                     std::to_string(nowMs),
                     std::to_string(nowMs - graceMs),
                     std::to_string(config.PerAddress),
                     std::to_string(config.MaxSessions),
                     key(kFleetAnonSession),
                     key(kFleetAnonAgent),
                     std::to_string(endMs),
                     std::to_string(liveMs),
                     std::to_string(liveMs + graceMs),
                     r.ID};
  fleetAnonField(cmd, kFleetAnonFieldID, r.ID);
  fleetAnonField(cmd, kFleetAnonFieldConsumer, DigestHex(r.ConsumerToken));
  fleetAnonField(cmd, kFleetAnonFieldAgent, agentHex);
  fleetAnonField(cmd, kFleetAnonFieldAddress, r.AddressKey);
  fleetAnonField(cmd, kFleetAnonFieldMachine, r.MachineID);
  fleetAnonField(cmd, kFleetAnonFieldExpires, std::to_string(endMs));
  auto reply = co_await link_.Run(ctx, std::move(cmd));
  if (!reply) co_return fail(wrap(reply.error(), "create anonymous session"));

  const auto& items = reply->Items;
  std::optional<std::string_view> verdict;
  if (reply->Kind == redis::RedisReply::Type::Array && !items.empty()) verdict = items[0].text();
  // A reply of another shape leaves `verdict` empty, which equals none of these texts, so it falls
  // through to the last return.
  if (verdict == "ok") co_return std::move(*made);
  // The second item is the end of the session that will make room first: the caller's own for
  // "limit", the whole fleet's for "full". The wait is reckoned from it and `now`.
  if ((verdict == "limit" || verdict == "full") && items.size() == 2 && items[1].integer()) {
    auto retryAfter = AnonRetryAfter(fleetAnonTime(*items[1].integer()), now);
    if (verdict == "limit") co_return fail(AnonLimitError(config.PerAddress, retryAfter));
    co_return fail(AnonFullError(config.MaxSessions, retryAfter));
  }
  // The script found the id or token key taken and wrote no session; its text says which of the
  // two.
  if (verdict == "collision" && items.size() == 2 && items[1].text()) {
    co_return fail(AnonCollisionError(*items[1].text()));
  }
  co_return fail(wrap(fleetAnonUnexpected(*reply), "create anonymous session"));
}

// Tells three cases apart: a live session is returned whole, one ended within the grace only sets
// Expired, and an unknown token or one past the grace leaves the match as it was made.
asio::awaitable<Result<FleetAnonSessions::AgentTokenMatch>> FleetAnonSessions::ByAgentToken(Context ctx,
                                                                                             std::string_view token) {
  // Looked up by digest, as the lone relay does: the key tells nothing
  // about any stored token.
  const Secret presented = SecretOf(token);
  redis::Command cmd{"EVAL", std::string(fleet_anon_scripts::kByAgentToken), "1",
                     key(kFleetAnonAgent) + DigestHex(presented), key(kFleetAnonSession)};
  auto reply = co_await link_.Run(ctx, std::move(cmd));
  if (!reply) co_return fail(wrap(reply.error(), "find anonymous session by agent token"));
  auto record = fleetAnonRecordFrom(*reply);
  if (!record) co_return fail(wrap(record.error(), "find anonymous session by agent token"));

  AgentTokenMatch match;
  // The index and the hash are separate keys, so the digest in the hash itself must also match the
  // presented token.
  if (!*record || !Same((*record)->AgentToken, presented)) co_return match;
  const FleetAnonTime now = now_();
  // The end itself no longer counts as live: a session ending at 5,000 has ended when the clock
  // reads 5,000.
  if (now < (*record)->ExpiresAt) {
    match.Live = std::move(*record);
  } else {
    // Compared by the clock because the keys may outlast the grace a little: their time-to-live
    // starts only when Redis runs the script.
    match.Expired = now - (*record)->ExpiresAt < kAnonGrace;
  }
  co_return match;
}

asio::awaitable<Result<std::optional<AnonRecord>>> FleetAnonSessions::ByID(Context ctx, std::string_view id) {
  // Copied before the first suspension, like everything taken from the
  // caller's views.
  const std::string wanted(id);
  const std::string what = "find anonymous session " + wanted;
  redis::Command cmd{"HGETALL", key(kFleetAnonSession) + wanted};
  auto reply = co_await link_.Run(ctx, std::move(cmd));
  if (!reply) co_return fail(wrap(reply.error(), what));
  auto record = fleetAnonRecordFrom(*reply);
  if (!record) co_return fail(wrap(record.error(), what));
  // An ended session's hash stays for the grace, so finding it is not enough; its end is checked,
  // with the same boundary as in ByAgentToken.
  if (!*record || (*record)->ID != wanted || now_() >= (*record)->ExpiresAt) co_return std::nullopt;
  co_return std::move(*record);
}

// The script looks at the machine field alone and does not compare the session's end; ByAgentToken
// and ByID are where that is judged.
asio::awaitable<Result<bool>> FleetAnonSessions::ClaimMachine(Context ctx, std::string_view id,
                                                              std::string_view machineID) {
  if (!ClaimableMachineID(machineID)) co_return false;
  const std::string what = "claim anonymous session " + std::string(id);
  redis::Command cmd{"EVAL", std::string(fleet_anon_scripts::kClaimMachine), "1",
                     key(kFleetAnonSession) + std::string(id), std::string(machineID)};
  auto reply = co_await link_.Run(ctx, std::move(cmd));
  if (!reply) co_return fail(wrap(reply.error(), what));
  // 0 covers both a session bound to another machine and an unknown one; the caller cannot tell
  // them apart.
  auto claimed = reply->integer();
  if (!claimed) co_return fail(wrap(fleetAnonUnexpected(*reply), what));
  co_return *claimed == 1;
}

asio::awaitable<Result<std::size_t>> FleetAnonSessions::Live(Context ctx) {
  // Counted without sweeping: sessions that ended but were not moved out of
  // the live set yet are left out by their end.
  redis::Command cmd{"ZCOUNT", key(kFleetAnonLive), "(" + std::to_string(fleetAnonMillis(now_())), "+inf"};
  auto reply = co_await link_.Run(ctx, std::move(cmd));
  if (!reply) co_return fail(wrap(reply.error(), "count anonymous sessions"));
  auto count = reply->integer();
  // A negative number would become a huge count in the cast below.
  if (!count || *count < 0) co_return fail(wrap(fleetAnonUnexpected(*reply), "count anonymous sessions"));
  co_return static_cast<std::size_t>(*count);
}

}  // namespace harlune::relay
