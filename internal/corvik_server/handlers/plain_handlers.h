#pragma once
// The plain HTTP handlers mounted beside the RPC servers: the statistics board proxy ("/board/")
// and the browser client ("/"). Log links and SSH key downloads have files of their own.

#include "internal/corvik_server/http.h"

namespace corvik::server::handlers {

// Forwards everything under "/board/" to the statistics board on stats.board.host:8050. Until the
// proxy exists the board counts as unreachable: 502 with an empty body.
http::Handler statsBoardHandler();

// Routes every page address of the single-page browser client to dist/index.html and every
// ".../dist/<file>" address, at any depth, to that file of the set.
http::Handler corvikWebclientHandler(http::Handler inner);

// The path the browser client's file server sees for a request path.
std::string routeWebclientPath(const std::string& path);

}  // namespace corvik::server::handlers
