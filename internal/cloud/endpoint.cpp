#include "internal/cloud/endpoint.h"

#include <boost/url/parse.hpp>

namespace corvik::cloud {

namespace {
bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}
}  // namespace

bool acceptableEndpoint(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host().empty() || u->has_userinfo()) return false;
  if (u->scheme() == "https") return true;
  return u->scheme() == "http" && loopbackHost(std::string(u->encoded_host()));
}

std::string origin(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string scheme(u->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + std::string(u->encoded_host_and_port());
}

}  // namespace corvik::cloud
