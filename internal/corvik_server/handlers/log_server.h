#pragma once
// Log download links: the logs listing writes each link id into Redis with the file's name for
// ten minutes; this handler, mounted with "/logs/" removed so the path is the id, sends the file.

#include <string>

#include "internal/corvik_server/http.h"

namespace corvik::cache {
class RedisPool;
}

namespace corvik::server::handlers {

// `logsDir` is the directory the listing reads (logs.dir).
http::Handler logServer(cache::RedisPool& redis, std::string logsDir);

}  // namespace corvik::server::handlers
