#include "internal/cloud/endpoint.h"

#include <cctype>

namespace corvik::cloud {

namespace {
bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.rfind("127.", 0) != 0) return false;
  // A dotted IPv4 address: four numbers, nothing else.
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t end = host.find('.', i);
    if (end == std::string::npos) end = host.size();
    std::string part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255)
      return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}
}  // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  UrlParts p;
  p.scheme = url.substr(0, sep);
  for (auto& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  p.hostPort = url.substr(start, end - start);
  // Text with user information (an @) or an empty authority is refused.
  if (p.hostPort.empty() || p.hostPort.find('@') != std::string::npos) return std::nullopt;
  for (unsigned char c : p.hostPort) {
    if (std::isspace(c) || std::iscntrl(c) || c == '\\' || c == '%') return std::nullopt;
  }
  if (p.hostPort.front() == '[') {
    size_t close = p.hostPort.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = p.hostPort.substr(0, close + 1);
  } else {
    // A port is cut off: example.com:8443 gives host example.com, and [::1]:80 gives [::1].
    p.host = p.hostPort.substr(0, p.hostPort.find(':'));
  }
  for (auto& c : p.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p.host.empty()) return std::nullopt;
  size_t pathEnd = url.find_first_of("?#", end);
  std::string path =
      url.substr(end, pathEnd == std::string::npos ? std::string::npos : pathEnd - end);
  p.path = path.empty() ? std::string(1, '/') : std::move(path);
  return p;
}

bool acceptableEndpoint(const std::string& url) {
  auto p = parseUrl(url);
  if (!p) return false;
  return p->scheme == "https" || loopbackHost(p->host);
}

std::string origin(const std::string& url) {
  auto p = parseUrl(url);
  if (!p) return {};
  std::string out = p->scheme;
  out.append("://");
  for (char c : p->hostPort)
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace corvik::cloud
