/*
 * Wraps a handler in a permissive cross-origin layer. withCors answers a preflight (OPTIONS with
 * Access-Control-Request-Method) itself, with status 200, through handlePreflight, and never calls
 * the inner handler. Any other request gets handleActual's headers and then goes to the inner
 * handler. Both paths add their Vary entries first and add allow headers only when Origin is
 * present and methodAllowed admits the method.
 */
#include "internal/corvik_server/cors.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace corvik::http {
namespace {

constexpr std::array<std::string_view, 6> kAllowedMethods = {"HEAD", "GET",   "POST",
                                                             "PUT",  "PATCH", "DELETE"};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

// Case-insensitive: "get" becomes "GET" and is admitted, while an empty method matches nothing and
// is refused.
bool methodAllowed(const std::string& method) {
  std::string m = upper(method);
  if (m == "OPTIONS") return true;  // preflights are always possible
  return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), m) != kAllowedMethods.end();
}

// "a, b,c" -> canonical header names.
std::vector<std::string> requestedHeaders(const std::string& value) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < value.size()) {
    size_t comma = value.find(',', i);
    if (comma == std::string::npos) comma = value.size();
    std::string h = value.substr(i, comma - i);
    // An all-blank item, such as the middle one of "a, ,b", becomes empty here and is skipped
    // below.
    h.erase(0, h.find_first_not_of(" \t"));
    h.erase(h.find_last_not_of(" \t") + 1);
    if (!h.empty()) {
      bool start = true;
      // The first letter and each letter after a hyphen are uppercased and all others lowercased,
      // so "x-FOO-bar" becomes "X-Foo-Bar".
      for (char& c : h) {
        c = start ? static_cast<char>(::toupper(c)) : static_cast<char>(::tolower(c));
        start = c == '-';
      }
      out.push_back(h);
    }
    i = comma + 1;
  }
  return out;
}

void handlePreflight(Request& r, ResponseWriter& w) {
  Headers& h = w.header();
  // Vary goes on before any check, so caches key even refused preflights on these request headers.
  h.add("Vary", "Origin");
  h.add("Vary", "Access-Control-Request-Method");
  h.add("Vary", "Access-Control-Request-Headers");
  if (r.headers.get("Origin").empty()) return;
  std::string reqMethod = r.headers.get("Access-Control-Request-Method");
  if (!methodAllowed(reqMethod)) return;
  h.set("Access-Control-Allow-Origin", "*");
  // Only the requested method is echoed back, not the whole allowed list.
  h.set("Access-Control-Allow-Methods", upper(reqMethod));
  auto reqHeaders = requestedHeaders(r.headers.get("Access-Control-Request-Headers"));
  if (!reqHeaders.empty()) {
    std::string joined;
    for (size_t i = 0; i < reqHeaders.size(); ++i) {
      if (i) joined += ", ";
      joined += reqHeaders[i];
    }
    h.set("Access-Control-Allow-Headers", joined);
  }
}

void handleActual(Request& r, ResponseWriter& w) {
  w.header().add("Vary", "Origin");
  if (r.headers.get("Origin").empty()) return;
  if (!methodAllowed(r.method)) return;
  w.header().set("Access-Control-Allow-Origin", "*");
}

}  // namespace

Handler withCors(Handler inner) {
  return [inner = std::move(inner)](Request& r, ResponseWriter& w) {
    if (r.method == "OPTIONS" && !r.headers.get("Access-Control-Request-Method").empty()) {
      handlePreflight(r, w);
      w.writeHeader(200);
      return;
    }
    handleActual(r, w);
    inner(r, w);
  };
}

}  // namespace corvik::http
