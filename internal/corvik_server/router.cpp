/*
 * Routes requests by decoded path. serve first redirects with 301 to a cleaned path, or to the
 * subtree when only "path/" is registered. It then picks the longest matching pattern, or answers
 * 404. A pattern ending in '/' covers every path under it; other patterns match only exactly.
 * neverBlocks and streamsBody repeat the redirect and match steps to answer questions about a
 * request without serving it. stripPrefix wraps a handler so that it sees the path without a
 * prefix.
 */
#include "internal/corvik_server/router.h"

#include <memory>

#include "internal/text/html.h"

namespace corvik::http {
namespace {

// A backslash would let a browser read "/\\host" as "//host", another site.
std::string escapeLocation(const std::string& target) {
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    if (c == '\\') {
      out += "%5C";
    } else {
      out += c;
    }
  }
  return out;
}

void redirect(Request& r, ResponseWriter& w, const std::string& target) {
  std::string location = escapeLocation(target);
  // The query is appended undecoded, as received, so the client keeps it across the redirect.
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set("Location", location);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (r.method == "GET" || r.method == "HEAD") {
    w.write("<a href=\"" + text::escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace

std::string cleanRequestPath(const std::string& path) {
  if (path.empty()) return "/";
  // Adds a leading slash and puts back a trailing one after cleaning. For example, "a//b/" gives
  // "/a/b/" and "/a/../" gives "/".
  std::string p = path[0] == '/' ? path : "/" + path;
  std::string np = cleanPath(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

void Router::handle(std::string pattern, Handler handler, Blocking blocking, Body body) {
  routes_.push_back({std::move(pattern), std::move(handler), blocking, body});
}

const Router::Route* Router::match(const std::string& path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // A subtree pattern such as "/logs/" matches "/logs/" and "/logs/x"; "/logs" matches only
    // "/logs".
    bool hit = r.pattern.back() == '/' ? path.compare(0, r.pattern.size(), r.pattern) == 0
                                       : path == r.pattern;
    // The longest pattern wins; among equal lengths, the first registered is kept.
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

std::string Router::redirectTarget(const Request& r) const {
  // A CONNECT target is not a path, so it is never cleaned.
  if (r.method != "CONNECT") {
    std::string clean = cleanRequestPath(r.path);
    if (clean != r.path) return clean;
  }
  // "/logs" with only "/logs/" registered: send the client to the subtree.
  if (r.path.empty() || r.path.back() != '/') {
    bool exact = false, subtree = false;
    for (const auto& route : routes_) {
      exact = exact || route.pattern == r.path;
      subtree = subtree || route.pattern == r.path + "/";
    }
    if (!exact && subtree) return r.path + "/";
  }
  return {};
}

void Router::serve(Request& r, ResponseWriter& w) const {
  if (std::string target = redirectTarget(r); !target.empty()) {
    redirect(r, w, target);
    return;
  }
  const Route* route = match(r.path);
  if (!route) {
    writeError(w, 404, "404 page not found");
    return;
  }
  route->handler(r, w);
}

bool Router::neverBlocks(const Request& r) const {
  // A redirect and a 404 are answered at once without a handler, so they never block.
  if (!redirectTarget(r).empty()) return true;
  const Route* route = match(r.path);
  return !route || route->blocking == Blocking::kNever;
}

bool Router::streamsBody(const Request& r) const {
  // A redirect is answered without reading the body.
  if (!redirectTarget(r).empty()) return false;
  const Route* route = match(r.path);
  return route && route->body == Body::kStreamed;
}

Handler Router::handler() const {
  // Captures this, so the Router must outlive the returned handler.
  return [this](Request& r, ResponseWriter& w) { serve(r, w); };
}

Handler stripPrefix(std::string prefix, Handler inner) {
  return [prefix = std::move(prefix), inner = std::move(inner)](Request& r, ResponseWriter& w) {
    // Checks the prefix against the decoded path; with "/files", "/files/a" reaches the inner
    // handler as "/a".
    if (r.path.compare(0, prefix.size(), prefix) != 0) {
      writeError(w, 404, "404 page not found");
      return;
    }
    Request stripped = r;
    stripped.path = r.path.substr(prefix.size());
    // rawPath is shortened only when it too starts with the prefix, and is otherwise passed on
    // whole.
    if (r.rawPath.compare(0, prefix.size(), prefix) == 0) {
      stripped.rawPath = r.rawPath.substr(prefix.size());
    }
    inner(stripped, w);
    // The inner handler works on a copy, so its context is moved back for outer layers to see.
    r.context = std::move(stripped.context);
  };
}

}  // namespace corvik::http
