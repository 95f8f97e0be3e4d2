#include "work/scripts.h"

#include "work/script_helpers.h"

namespace corvik::work::scripts {

const std::string& enqueueUnique() {
  static const std::string s = R"lua(
if redis.call('set', KEYS[2], ARGV[2], 'NX', 'EX', '86400') then
  redis.call('lpush', KEYS[1], ARGV[1])
  return 'ok'
end
redis.call('set', KEYS[2], ARGV[2], 'EX', '86400')
return 'dup'
)lua";
  return s;
}

const std::string& enqueueUniqueIn() {
  static const std::string s = R"lua(
if redis.call('set', KEYS[2], ARGV[2], 'NX', 'EX', '86400') then
  redis.call('zadd', KEYS[1], ARGV[3], ARGV[1])
  return 'ok'
end
redis.call('set', KEYS[2], ARGV[2], 'EX', '86400')
return 'dup'
)lua";
  return s;
}

const std::string& fetchJob() {
  // The cheap tests first: most names have an empty list.
  static const std::string s = R"lua(
local poolID = ARGV[1]
for i = 1, #KEYS, 6 do
  local jobs, inProg, paused, lock, lockInfo, maxConc =
    KEYS[i], KEYS[i+1], KEYS[i+2], KEYS[i+3], KEYS[i+4], KEYS[i+5]
  if redis.call('llen', jobs) > 0 and not redis.call('get', paused) then
    local limit = tonumber(redis.call('get', maxConc))
    local running = limit and limit ~= 0 and tonumber(redis.call('get', lock))
    if (not limit) or limit == 0 or (not running) or running < limit then
      redis.call('incr', lock)
      redis.call('hincrby', lockInfo, poolID, 1)
      local job = redis.call('rpoplpush', jobs, inProg)
      return {job, jobs, inProg}
    end
  end
end
return nil
)lua";
  return s;
}

const std::string& reenqueueJob() {
  static const std::string s = R"lua(
local poolID = ARGV[1]
for i = 1, #KEYS, 4 do
  local inProg, jobs, lock, lockInfo = KEYS[i], KEYS[i+1], KEYS[i+2], KEYS[i+3]
  local job = redis.call('rpoplpush', inProg, jobs)
  if job then
    redis.call('decr', lock)
    redis.call('hincrby', lockInfo, poolID, -1)
    return {job, inProg, jobs}
  end
end
return nil
)lua";
  return s;
}

const std::string& reapStaleLocks() {
  static const std::string s = R"lua(
local poolID = ARGV[1]
for i = 1, #KEYS, 2 do
  local lock, lockInfo = KEYS[i], KEYS[i+1]
  local held = tonumber(redis.call('hget', lockInfo, poolID))
  if held then
    redis.call('decrby', lock, held)
    redis.call('hdel', lockInfo, poolID)
    if tonumber(redis.call('get', lock)) < 0 then
      redis.call('set', lock, 0)
    end
  end
end
return nil
)lua";
  return s;
}

const std::string& zremLpush() {
  // The record is decoded only to read its name. Its new text is the stored text with the changed
  // members replaced in place of being re-encoded: the script's JSON encoder keeps 14 significant
  // digits, which would change large numbers among the arguments. A member that is not a job
  // record would otherwise fail every call and block the set for good; it goes to the dead set
  // unchanged.
  static const std::string s = withMembersLua() + R"lua(
local now = ARGV[2]
local res = redis.call('zrangebyscore', KEYS[1], '-inf', now, 'LIMIT', 0, 1)
if #res == 0 then
  return nil
end
local member = res[1]
redis.call('zrem', KEYS[1], member)
local ok, job = pcall(cjson.decode, member)
if not ok or type(job) ~= 'table' or type(job['name']) ~= 'string' then
  redis.call('zadd', KEYS[2], now, member)
  return 'dead'
end
local list = ARGV[1] .. job['name']
for i = 3, #KEYS do
  if KEYS[i] == list then
    redis.call('lpush', list, withMembers(member, {{'t', now}}))
    return 'ok'
  end
end
redis.call('zadd', KEYS[2], now, withMembers(member,
  {{'err', '"unknown job when requeueing"'}, {'failed_at', now}}))
return 'dead'
)lua";
  return s;
}

}  // namespace corvik::work::scripts
