#pragma once
// The plain HTTP handlers mounted beside the RPC servers: log download links ("/logs/"), SSH key
// downloads ("/ssh-keys/"), the statistics board proxy ("/board/") and the browser client ("/").

#include "internal/corvik_server/http.h"

namespace corvik::cache {
class RedisPool;
}

namespace corvik::server::handlers {

// Log download links; mounted with "/logs/" removed, so the path is the link id.
// Until the log listing exists no link can be valid, so every request is answered 404.
http::Handler logServer(cache::RedisPool& redis);

// A system's private SSH key for its owner or an administrator, proven by a session token in the
// query; mounted with "/ssh-keys/" removed. Until token verification exists every request is
// refused with 401 and an empty body.
http::Handler sshKeysHandler();

// Forwards everything under "/board/" to the statistics board on stats.board.host:8050. Until the
// proxy exists the board counts as unreachable: 502 with an empty body.
http::Handler statsBoardHandler();

// Routes every page address of the single-page browser client to dist/index.html and every
// ".../dist/<file>" address, at any depth, to that file of the set.
http::Handler corvikWebclientHandler(http::Handler inner);

// The path the browser client's file server sees for a request path.
std::string routeWebclientPath(const std::string& path);

}  // namespace corvik::server::handlers
