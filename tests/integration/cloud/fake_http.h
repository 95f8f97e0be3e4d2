#pragma once
// The cloud stand-ins' view of the shared loopback HTTP server, and the form decoding of the
// EC2 and token requests.

#include <map>
#include <string>

#include "tests/support/fake_http.h"

namespace corvik::testing {

using HttpRequest = FakeRequest;
using HttpReply = FakeResponse;
using FakeHttpServer = FakeHttp;

// "a=1&b=x%20y" as a map, values decoded.
inline std::map<std::string, std::string> parseForm(const std::string& text) {
  auto decode = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    size_t eq = part.find('=');
    if (!part.empty())
      out[decode(part.substr(0, eq))] = eq == std::string::npos ? "" : decode(part.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

}  // namespace corvik::testing
