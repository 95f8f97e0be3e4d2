#pragma once
// The plain HTTP handlers mounted beside the RPC servers: the statistics board proxy ("/board/")
// and the browser client ("/"). Log links and SSH key downloads have files of their own.

#include <functional>
#include <string>

#include "internal/corvik_server/http.h"

namespace corvik::server::handlers {

// Forwards everything under "/board/" to the statistics board, plain HTTP on port 8050 of the host
// `boardHost` gives at each request (stats.board.host): method, path, query, headers (the incoming
// Host kept, the session token never) and body; the board's answer comes back as it is. Both
// bodies pass through as they arrive (the request's through Request::bodyReader when the route
// streams it), never held whole. An unreachable board is 502 with an empty body; a board that
// fails after its answer began leaves the client an incomplete answer and a closed connection.
http::Handler statsBoardHandler(std::function<std::string()> boardHost);

// "http://<host>:8050", the board's address.
std::string statsBoardUrl(const std::string& host);

// Routes every page address of the single-page browser client to dist/index.html and every
// ".../dist/<file>" address, at any depth, to that file of the set.
http::Handler corvikWebclientHandler(http::Handler inner);

// The path the browser client's file server sees for a request path.
std::string routeWebclientPath(const std::string& path);

}  // namespace corvik::server::handlers
