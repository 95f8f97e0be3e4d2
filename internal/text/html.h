#pragma once
// Text placed in an HTML page (link texts, attribute values). Header-only, like hex.h, so that the
// fuzz targets built from single sources need nothing more.

#include <string>
#include <string_view>

namespace corvik::text {

inline std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace corvik::text
