#pragma once
// Prefix routing of the service's one handler chain, in the manner of a standard HTTP mux:
// patterns ending in "/" match every path below them, the longest registered pattern wins, an
// unclean path ("//", ".", "..") is redirected to its clean form, and a request for a registered
// subtree's root without its slash ("/logs") is redirected to it ("/logs/").

#include <string>
#include <vector>

#include "internal/corvik_server/http.h"

namespace corvik::http {

// Whether a route's handler may block (database, Redis, SSH, a remote server) or answers at once
// (file servers); the latter run on the serving loop's I/O thread.
enum class Blocking { kMay, kNever };

// Whether a route's handler gets the request body whole (bounded by the server's body limit) or
// reads it as it arrives through Request::bodyReader, unbounded (a proxy).
enum class Body { kWhole, kStreamed };

class Router {
 public:
  // Patterns are registered once, before serving; later lookups only read.
  void handle(std::string pattern, Handler handler, Blocking blocking = Blocking::kMay,
              Body body = Body::kWhole);
  // The router as a handler.
  Handler handler() const;
  void serve(Request& r, ResponseWriter& w) const;
  // Whether serve() answers this request without blocking: a redirect, a 404, or a route
  // registered with Blocking::kNever.
  bool neverBlocks(const Request& r) const;
  // Whether the request goes to a route registered with Body::kStreamed; needs only the method
  // and the path.
  bool streamsBody(const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    Blocking blocking = Blocking::kMay;
    Body body = Body::kWhole;
  };
  // The redirect target for a request that is not served where it asks, or empty.
  std::string redirectTarget(const Request& r) const;
  const Route* match(const std::string& path) const;
  std::vector<Route> routes_;
};

// Removes the prefix from the request path before calling the inner handler; a path without the
// prefix is answered 404.
Handler stripPrefix(std::string prefix, Handler inner);

// Lexical clean of a slash path ("/a//b/../c" -> "/a/c"), keeping a trailing slash.
std::string cleanRequestPath(const std::string& path);

}  // namespace corvik::http
