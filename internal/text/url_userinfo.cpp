#include "internal/text/url_userinfo.h"

namespace corvik::text {
namespace {

constexpr std::string_view kMasked = "[FILTERED]";
constexpr std::string_view kMaskedPair = "[FILTERED]:[FILTERED]";

bool endsAuthority(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '"' || c == '\\';
}

}  // namespace

bool maskUrlUserInfo(std::string_view in, std::string& out) {
  bool changed = false;
  size_t pos = 0, copied = 0;
  while (pos < in.size()) {
    const size_t hit = in.find("://", pos);
    if (hit == std::string_view::npos) break;
    const size_t start = hit + 3;
    size_t end = start, at = std::string_view::npos;
    for (; end < in.size() && !endsAuthority(in[end]); ++end) {
      if (in[end] == '@') at = end;
    }
    pos = end > start ? end : start;
    if (at == std::string_view::npos || at == start) continue;
    const std::string_view userinfo = in.substr(start, at - start);
    const std::string_view masked =
        userinfo.find(':') != std::string_view::npos ? kMaskedPair : kMasked;
    if (userinfo == masked) continue;  // masked already
    if (!changed) out.clear();
    changed = true;
    out.append(in, copied, start - copied);
    out += masked;
    copied = at;
  }
  if (changed) out.append(in, copied);
  return changed;
}

std::string withoutUrlUserInfo(std::string_view in) {
  std::string out;
  return maskUrlUserInfo(in, out) ? out : std::string(in);
}

}  // namespace corvik::text
