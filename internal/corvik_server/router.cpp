#include "internal/corvik_server/router.h"

#include <memory>

namespace corvik::http {
namespace {

void redirect(Request& r, ResponseWriter& w, const std::string& target) {
  std::string location = target;
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set("Location", location);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (r.method == "GET" || r.method == "HEAD") {
    w.write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace

std::string cleanRequestPath(const std::string& path) {
  if (path.empty()) return "/";
  std::string p = path[0] == '/' ? path : "/" + path;
  std::string np = cleanPath(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

void Router::handle(std::string pattern, Handler handler) {
  routes_.push_back({std::move(pattern), std::move(handler)});
}

const Router::Route* Router::match(const std::string& path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool hit = r.pattern.back() == '/' ? path.compare(0, r.pattern.size(), r.pattern) == 0
                                       : path == r.pattern;
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

void Router::serve(Request& r, ResponseWriter& w) const {
  if (r.method != "CONNECT") {
    std::string clean = cleanRequestPath(r.path);
    if (clean != r.path) {
      redirect(r, w, clean);
      return;
    }
  }
  // "/logs" with only "/logs/" registered: send the client to the subtree.
  if (r.path.back() != '/') {
    bool exact = false, subtree = false;
    for (const auto& route : routes_) {
      exact = exact || route.pattern == r.path;
      subtree = subtree || route.pattern == r.path + "/";
    }
    if (!exact && subtree) {
      redirect(r, w, r.path + "/");
      return;
    }
  }
  const Route* route = match(r.path);
  if (!route) {
    writeError(w, 404, "404 page not found");
    return;
  }
  route->handler(r, w);
}

Handler Router::handler() const {
  return [this](Request& r, ResponseWriter& w) { serve(r, w); };
}

Handler stripPrefix(std::string prefix, Handler inner) {
  return [prefix = std::move(prefix), inner = std::move(inner)](Request& r, ResponseWriter& w) {
    if (r.path.compare(0, prefix.size(), prefix) != 0) {
      writeError(w, 404, "404 page not found");
      return;
    }
    Request stripped = r;
    stripped.path = r.path.substr(prefix.size());
    if (r.rawPath.compare(0, prefix.size(), prefix) == 0) {
      stripped.rawPath = r.rawPath.substr(prefix.size());
    }
    inner(stripped, w);
    r.context = std::move(stripped.context);
  };
}

}  // namespace corvik::http
