/*
 * Shared HTTP helpers: a header list matched case-insensitively, percent-decoding, path cleaning,
 * query lookup, reason phrases and a plain-text error writer. Headers keeps its fields in
 * insertion order, duplicates included, and queryParam builds on percentDecode.
 */
#include "internal/corvik_server/http.h"
#include "internal/text/ascii.h"

#include <strings.h>
#include <algorithm>

namespace corvik::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns the value of the first matching field. An absent field and an empty value both give an
// empty string; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (text::equalFold(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (text::equalFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return text::equalFold(f.first, name); });
}

// Removes every case-insensitive match and then appends, so the field moves to the end of the
// list.
void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::equalFold(f.first, name); });
}

std::string percentDecode(std::string_view text, bool queryComponent) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A '%' needs two characters after it. With fewer, or with a non-hex digit, it stays literal,
    // so "%zz" stays "%zz".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // In query mode "a%2Fb+c" decodes to "a/b c", while path decoding keeps the '+'.
    out += (queryComponent && c == '+') ? ' ' : c;
  }
  return out;
}

std::string cleanPath(const std::string& p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // Looping up to i == size also reads the last segment, which is empty after a trailing slash.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    // For example, "/a/./b/../../c" gives "/c". A rooted path drops a '..' at its top ("/.." gives
    // "/"), and a relative one keeps it ("../x" stays "../x").
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Empty input, or a relative path that cancels out such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

std::string Request::queryParam(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    // Keys are decoded before the comparison, so "a%62=1" matches the name "ab". The first match
    // wins, and a key without '=' yields an empty string, the same as a missing key.
    std::string key = percentDecode(part.substr(0, eq), true);
    if (key == name) {
      return eq == std::string_view::npos ? std::string()
                                          : percentDecode(part.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes not listed get an empty reason phrase.
    default: return "";
  }
}

void writeError(ResponseWriter& w, int status, std::string_view text) {
  // Both headers replace any earlier values and must be set before writeHeader. A newline follows
  // the text.
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
  w.write("\n");
}

}  // namespace corvik::http
