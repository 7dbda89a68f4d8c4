// The Lua scripts of the fleet's anonymous sessions. Redis runs a script
// atomically, so two nodes creating sessions for one caller at once cannot
// both pass its limit. Time comes in as an argument (the node's clock in
// milliseconds since the epoch), never from Redis's TIME: scores and ends
// are compared on the same clock that set them.
//
// Like the fleet store's scripts, these reach session and index keys they
// compute from a key prefix: fine on one Redis server (or a replicated
// one), which is what a fleet uses; Redis Cluster would refuse them.
#pragma once

#include <string_view>

namespace harlune::relay::fleet_anon_scripts {

// KEYS: live set, ended set, the caller's address set, session hash, agent
//       index key.
// ARGV: now, forget cutoff (now minus the grace), per-address limit, session
//       limit, session key prefix, agent index key prefix, the session's end,
//       the address set's time-to-live (ms), the session's time-to-live (ms,
//       its time plus the grace), id, then the session's field/value pairs.
// First sweeps: live sessions that ended move to the ended set; ended ones
// past the grace, and beyond as many as may be live the oldest, are
// forgotten with their index. Returns {"limit", end of the caller's oldest
// live session} or {"full", end of the oldest live session} when a limit
// refuses, {"collision", "id" or "token"} when the id or token is taken,
// else {"ok"}.
inline constexpr std::string_view kCreate = R"lua(
local now = ARGV[1]
local function forget(ids)
  for _, id in ipairs(ids) do
    local agent = redis.call('HGET', ARGV[5] .. id, 'agent')
    if agent then
      redis.call('DEL', ARGV[6] .. agent)
    end
    redis.call('DEL', ARGV[5] .. id)
    redis.call('ZREM', KEYS[2], id)
  end
end
local ended = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now, 'WITHSCORES')
for i = 1, #ended, 2 do
  redis.call('ZADD', KEYS[2], ended[i + 1], ended[i])
end
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
forget(redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', ARGV[2]))
local excess = redis.call('ZCARD', KEYS[2]) - tonumber(ARGV[4])
if excess > 0 then
  forget(redis.call('ZRANGE', KEYS[2], 0, excess - 1))
end

redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[3]) then
  local oldest = redis.call('ZRANGE', KEYS[3], 0, 0, 'WITHSCORES')
  return {'limit', tonumber(oldest[2])}
end
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[4]) then
  local oldest = redis.call('ZRANGE', KEYS[1], 0, 0, 'WITHSCORES')
  return {'full', tonumber(oldest[2])}
end
if redis.call('EXISTS', KEYS[4]) == 1 then
  return {'collision', 'id'}
end
if redis.call('EXISTS', KEYS[5]) == 1 then
  return {'collision', 'token'}
end

redis.call('HSET', KEYS[4], unpack(ARGV, 11))
redis.call('PEXPIRE', KEYS[4], ARGV[9])
redis.call('SET', KEYS[5], ARGV[10], 'PX', ARGV[9])
redis.call('ZADD', KEYS[1], ARGV[7], ARGV[10])
redis.call('ZADD', KEYS[3], ARGV[7], ARGV[10])
if redis.call('PTTL', KEYS[3]) < tonumber(ARGV[8]) then
  redis.call('PEXPIRE', KEYS[3], ARGV[8])
end
return {'ok'}
)lua";

// KEYS: agent index key.
// ARGV: session key prefix.
// The session hash (HGETALL's field/value list) the token leads to; empty
// when the token is unknown.
inline constexpr std::string_view kByAgentToken = R"lua(
local id = redis.call('GET', KEYS[1])
if not id then
  return {}
end
return redis.call('HGETALL', ARGV[1] .. id)
)lua";

// KEYS: session hash.
// ARGV: machine id (not empty).
// 1 when the session serves this machine, binding it when it served none
// yet; 0 when it serves another or is unknown.
inline constexpr std::string_view kClaimMachine = R"lua(
local current = redis.call('HGET', KEYS[1], 'machine')
if not current then
  return 0
end
if current == '' then
  redis.call('HSET', KEYS[1], 'machine', ARGV[1])
  return 1
end
if current == ARGV[1] then
  return 1
end
return 0
)lua";

}  // namespace harlune::relay::fleet_anon_scripts
