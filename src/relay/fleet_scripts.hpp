// The fleet store's Lua scripts. Redis runs a script atomically, so each is
// one check-and-write that no other node can interleave with. The events
// they publish are the JSON objects of fleet_event.cpp, written by cjson.
//
// Scripts reach agent keys that they compute from the key prefix as well as
// the keys they are given: fine on one Redis server (or a replicated one),
// which is what a fleet uses; Redis Cluster would refuse them.
#pragma once

#include <string_view>

namespace harlune::relay::fleet_scripts {

// KEYS: scope hash, agent hash, target set, seen set.
// ARGV: key prefix, machine id, agent id, max machines, lease (ms), close
//       code, close reason, events channel, node id, target, record seen
//       ("1" or "0"), then the entry's field/value pairs.
// Returns {"limit", live machines other than this one} when the plan's
// limit refuses the machine, else {"ok", replaced agent id, its node} with
// empty strings when nothing was replaced.
inline constexpr std::string_view kAttach = R"lua(
local prefix, machine, agent = ARGV[1], ARGV[2], ARGV[3]
local maxMachines = tonumber(ARGV[4])
local channel, node, target = ARGV[8], ARGV[9], ARGV[10]
local others = 0
local previous = ''
if maxMachines > 0 then
  -- Only a limit needs the scope counted; without one, attaching costs the
  -- same however many machines the scope holds (a dead machine's slot then
  -- stays until that machine attaches again: one field per machine id).
  local slots = redis.call('HGETALL', KEYS[1])
  for i = 1, #slots, 2 do
    local m, a = slots[i], slots[i + 1]
    if redis.call('EXISTS', prefix .. 'agent:' .. a) == 0 then
      redis.call('HDEL', KEYS[1], m)
    elseif m == machine then
      previous = a
    else
      others = others + 1
    end
  end
  if others >= maxMachines then
    return {'limit', others}
  end
else
  local a = redis.call('HGET', KEYS[1], machine)
  if a and redis.call('EXISTS', prefix .. 'agent:' .. a) == 1 then
    previous = a
  end
end
redis.call('HSET', KEYS[1], machine, agent)
redis.call('HSET', KEYS[2], unpack(ARGV, 12))
redis.call('PEXPIRE', KEYS[2], ARGV[5])
redis.call('SADD', KEYS[3], agent)
if ARGV[11] == '1' then
  redis.call('SADD', KEYS[4], machine)
end
redis.call('PUBLISH', channel, cjson.encode({type = 'changed', agent = agent, node = node, target = target}))
local previousNode = ''
if previous ~= '' and previous ~= agent then
  previousNode = redis.call('HGET', prefix .. 'agent:' .. previous, 'node') or ''
  redis.call('PUBLISH', channel, cjson.encode({type = 'close', agent = previous, node = previousNode,
                                               code = tonumber(ARGV[6]), reason = ARGV[7]}))
else
  previous = ''
end
return {'ok', previous, previousNode}
)lua";

// KEYS: agent hash, target set, scope hash.
// ARGV: agent id, machine id, events channel, node id, target.
// The scope slot goes only while it still names this agent: a newer
// connection of the machine may have taken it already.
inline constexpr std::string_view kDetach = R"lua(
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[1])
if redis.call('HGET', KEYS[3], ARGV[2]) == ARGV[1] then
  redis.call('HDEL', KEYS[3], ARGV[2])
end
redis.call('PUBLISH', ARGV[3], cjson.encode({type = 'gone', agent = ARGV[1], node = ARGV[4], target = ARGV[5]}))
return 1
)lua";

// KEYS: agent hash.
// ARGV: events channel, agent id, node id, target, then field/value pairs.
// Returns 0 when the entry is gone: writing it then would leave a partial
// hash without a lease behind.
inline constexpr std::string_view kUpdate = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then
  return 0
end
redis.call('HSET', KEYS[1], unpack(ARGV, 5))
redis.call('PUBLISH', ARGV[1], cjson.encode({type = 'changed', agent = ARGV[2], node = ARGV[3], target = ARGV[4]}))
return 1
)lua";

// KEYS: target set.
// ARGV: key prefix, then agent ids a reader found gone.
// Each is checked again here, so an agent attached again meanwhile (same id,
// entry written back) keeps its place. Returns how many went.
inline constexpr std::string_view kPrune = R"lua(
local pruned = 0
for i = 2, #ARGV do
  if redis.call('EXISTS', ARGV[1] .. 'agent:' .. ARGV[i]) == 0 then
    pruned = pruned + redis.call('SREM', KEYS[1], ARGV[i])
  end
end
return pruned
)lua";

}  // namespace harlune::relay::fleet_scripts
