#include "internal/healthchecks/redis_health_check.h"

#include "internal/corvik_logs/log.h"

namespace corvik::healthchecks {

Status redisHealthCheck(cache::RedisPool& pool) {
  Status result;
  {
    auto conn = pool.get();
    auto pong = conn->command({"PING"});
    if (!pong) result = pong.error();
  }  // the connection goes back before the failure is logged
  if (!result) {
    log::error()
        .str("address", pool.options().address)
        .err(result.error())
        .msg("Redis health check failed");
  }
  return result;
}

}  // namespace corvik::healthchecks
