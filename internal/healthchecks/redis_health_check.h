#pragma once
// The Redis half of the health checks that the alert listing runs on every call.

#include "internal/cache/redis.h"
#include "internal/corvik_errors/result.h"

namespace corvik::healthchecks {

// Borrows a connection, sends PING and gives the connection back. A failure, including one to
// connect at all, is logged as "Redis health check failed" and returned. Keeps no state.
Status redisHealthCheck(cache::RedisPool& pool);

}  // namespace corvik::healthchecks
