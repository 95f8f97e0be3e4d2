/*
 * Parses URL text by hand into scheme, opaque rest, user info, host with optional port, path,
 * query and fragment, failing with "parse "<text>": ..." errors, and builds from the parts a
 * canonical text or a host and port. canonicalUrl() always re-escapes user info, re-escapes path
 * and fragment only when their written form is not a valid escaping, and copies the query as
 * written.
 */
#include "internal/formats/proxy_url.h"

#include <cctype>
#include <optional>

#include <fmt/core.h>

#include "internal/text/hex.h"

namespace corvik::formats {

namespace {

struct Parsed {
  std::string scheme;
  std::string opaque;
  bool hasAuthority = false;
  bool hasUser = false;
  bool hasPassword = false;
  std::string user, password;  // unescaped
  std::string host;
  std::string rawPath;  // as written
  std::string rawQuery;
  bool forceQuery = false;
  bool hasFragment = false;
  std::string rawFragment;
};

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
Error parseError(std::string_view text, std::string_view why) {
  return Error(fmt::format("parse \"{}\": {}", text, why), ErrorCode::kInvalidArgument);
}

// Fails when fewer than two characters follow a '%' or either is not a hex digit; "+" stays as it
// is. `whole` is used only in the error text.
Result<std::string> unescape(std::string_view s, std::string_view whole) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) {
        return parseError(whole, fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      int hi = text::hexDigitValue(s[i + 1]), lo = text::hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return parseError(whole, fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

enum class Mode { kUserPassword, kPath, kFragment };

// Letters, digits and - _ . ~ are never escaped. Of the reserved $&+,/:;=?@, user info escapes
// only @ / ? :, paths only ?, fragments none. All other bytes are escaped, except that fragments
// keep ! ( ) *.
bool shouldEscape(char c, Mode mode) {
  if (isAlpha(c) || isDigit(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kPath: return c == '?';
        case Mode::kFragment: return false;
      }
      return true;
    default: break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
      default: break;
    }
  }
  return true;
}

// Each escaped byte becomes '%' and two upper-case hex digits, one byte at a time, so a space
// gives "%20".
std::string escape(std::string_view s, Mode mode) {
  std::string out;
  for (char c : s) {
    if (shouldEscape(c, mode)) {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      text::appendHex(out, b, 2, text::HexCase::kUpper);
    } else {
      out += c;
    }
  }
  return out;
}

// The written form is kept when it is a valid escaping of the same text.
std::string escapedKeepingRaw(std::string_view raw, const std::string& decoded, Mode mode) {
  // Escapes are not rechecked here. Other characters pass as sub-delimiters, brackets, ':' or '@',
  // or when the mode leaves them alone, with '/' also allowed in fragments. So a path "a%2Fb"
  // keeps its escape, while "a b" is rewritten to "a%20b".
  bool valid = true;
  for (size_t i = 0; i < raw.size() && valid; ++i) {
    char c = raw[i];
    if (c == '%') continue;  // checked by unescape already
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']': break;
      default:
        if (shouldEscape(c, mode) && !(mode == Mode::kFragment && c == '/')) valid = false;
    }
  }
  return valid ? std::string(raw) : escape(decoded, mode);
}

// Control bytes are refused first. The fragment is cut at the first '#', then a scheme-shaped run
// ended by ':' becomes the lowercased scheme, then the query is cut at the first '?'. With a
// scheme and no leading '/', the rest is opaque; without a scheme, a colon before the first '/' is
// refused unless the text starts with "//".
Result<Parsed> parse(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return parseError(text, "net/url: invalid control character in URL");
  }
  Parsed u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.rawFragment = std::string(rest.substr(hash + 1));
    auto checked = unescape(u.rawFragment, text);
    if (!checked.ok()) return checked.error();
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return parseError(text, "missing protocol scheme");
      for (char s : rest.substr(0, i)) u.scheme += static_cast<char>(std::tolower(s));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // A single '?' at the very end marks a present but empty query, so "x?" is written back as "x?".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos && rest.substr(0, 2) != "//") {
      return parseError(text, "first path segment in URL cannot contain colon");
    }
  }
  // User info ends at the last '@', so "a@b@host" has user "a@b"; it is checked character by
  // character, then split at its first ':' into name and password, both unescaped.
  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      for (char c : info) {
        if (isAlpha(c) || isDigit(c)) continue;
        if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
          return parseError(text, "net/url: invalid userinfo");
        }
      }
      u.hasUser = true;
      std::string_view name = info, pass;
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        name = info.substr(0, colon);
        pass = info.substr(colon + 1);
        u.hasPassword = true;
      }
      auto n = unescape(name, text);
      if (!n.ok()) return n.error();
      auto p = unescape(pass, text);
      if (!p.ok()) return p.error();
      u.user = *n;
      u.password = *p;
    }
    // The port, when present, is digits only.
    std::string_view port;
    // A bracketed host may be followed only by ':' and a port. The digit check starts at index 1
    // to skip the ':', so "h:" passes with an empty port.
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':') {
        return parseError(text, fmt::format("invalid port \"{}\" after host", port));
      }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
    }
    for (size_t i = 1; i < port.size(); ++i) {
      if (!isDigit(port[i])) {
        return parseError(text, fmt::format("invalid port \"{}\" after host", port));
      }
    }
    u.host = std::string(authority);
  }
  // The path keeps its written form; unescaping here only checks its escapes.
  u.rawPath = std::string(rest);
  auto checked = unescape(u.rawPath, text);
  if (!checked.ok()) return checked.error();
  return u;
}

}  // namespace

Result<std::string> canonicalUrl(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed.ok()) return parsed.error();
  const Parsed& u = *parsed;
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    std::string path = escapedKeepingRaw(u.rawPath, *unescape(u.rawPath, text), Mode::kPath);
    if (!u.scheme.empty() || !u.host.empty() || u.hasUser) {
      if (!u.host.empty() || !path.empty() || u.hasUser) out += "//";
      if (u.hasUser) {
        out += escape(u.user, Mode::kUserPassword);
        if (u.hasPassword) out += ":" + escape(u.password, Mode::kUserPassword);
        out += "@";
      }
      out += u.host;
    }
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    out += path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) out += "?" + u.rawQuery;
  if (u.hasFragment && !u.rawFragment.empty()) {
    out += "#" + escapedKeepingRaw(u.rawFragment, *unescape(u.rawFragment, text), Mode::kFragment);
  }
  return out;
}

Result<HostPort> urlHostPort(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed.ok()) return parsed.error();
  std::string_view host = parsed->host;
  HostPort hp;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    hp.host = std::string(host.substr(1, close - 1));
    if (close + 1 < host.size()) hp.port = std::string(host.substr(close + 2));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    hp.host = std::string(host.substr(0, colon));
    hp.port = std::string(host.substr(colon + 1));
  } else {
    hp.host = std::string(host);
  }
  return hp;
}

}  // namespace corvik::formats
