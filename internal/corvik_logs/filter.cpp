#include "internal/corvik_logs/filter.h"

#include <string.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "internal/text/url_userinfo.h"

namespace corvik::log {
namespace {

constexpr std::string_view kFiltered = "[FILTERED]";
constexpr std::string_view kQuotedFiltered = "\"[FILTERED]\"";
constexpr std::string_view kSshPrefix = "ssh-rsa ";
constexpr std::string_view kSshMasked = "ssh-rsa [FILTERED]";

constexpr const char* kEnvSecrets[] = {
    "AZURE_SUBSCRIPTION_ID", "AZURE_TENANT_ID",   "AZURE_CLIENT_ID",
    "AZURE_CLIENT_SECRET",   "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
};
std::atomic<ProxyReader> gProxyReader{nullptr};

// glibc's memmem is the two-way algorithm: linear in the haystack whatever the needle.
size_t findText(std::string_view hay, size_t from, std::string_view needle) {
  if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
  const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - hay.data())
             : std::string_view::npos;
}

// Length of the JSON string unit (plain byte, "\x" or "\uXXXX") that starts at `pos`.
size_t unitLength(std::string_view s, size_t pos) {
  if (s[pos] != '\\') return 1;
  size_t len = (pos + 1 < s.size() && s[pos + 1] == 'u') ? 6 : 2;
  return std::min(len, s.size() - pos);
}

bool needsEscape(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

std::string escaped(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out.substr(1, out.size() - 2);
}

// A text to replace wherever it appears, as it is written inside a JSON string.
struct Literal {
  std::string needle;
  std::string replacement;
};

// What the current line needs: only rules that can match anywhere in it are run per segment.
struct Plan {
  std::vector<Literal> secrets;  // environment values
  bool params = false;
  std::vector<Literal> proxies;
  bool urls = false;
  bool sshKeys = false;
  bool any() const { return !secrets.empty() || params || !proxies.empty() || urls || sshKeys; }
};

// Adds `text`, as written and in its JSON-escaped form, when it occurs in the line. The raw form
// of a value holding a backslash reads, in the file, exactly as the value does.
void addLiteralIfPresent(std::vector<Literal>& into, std::string_view line, std::string_view text,
                         std::string_view replacement) {
  std::string repl = needsEscape(replacement) ? escaped(replacement) : std::string(replacement);
  if (findText(line, 0, text) != std::string_view::npos) into.push_back({std::string(text), repl});
  if (!needsEscape(text)) return;
  std::string needle = escaped(text);
  if (findText(line, 0, needle) != std::string_view::npos)
    into.push_back({std::move(needle), repl});
}

bool endsWithFilterKey(std::string_view in, size_t eq) {
  for (std::string_view key : kFilterKeys) {
    if (key.size() > eq) continue;
    std::string_view before = in.substr(eq - key.size(), key.size());
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      same = (static_cast<unsigned char>(before[i]) | 0x20) == static_cast<unsigned char>(key[i]) ||
             before[i] == key[i];
    }
    if (same) return true;
  }
  return false;
}

Plan planFor(std::string_view line) {
  Plan plan;
  for (const char* name : kEnvSecrets) {
    const char* value = getenv(name);
    if (value && *value) addLiteralIfPresent(plan.secrets, line, value, kFiltered);
  }
  for (size_t pos = 0; !plan.params && pos < line.size(); ++pos) {
    const void* eq = memchr(line.data() + pos, '=', line.size() - pos);
    if (!eq) break;
    pos = static_cast<size_t>(static_cast<const char*>(eq) - line.data());
    plan.params = endsWithFilterKey(line, pos);
  }
  // A reader that logs would come back here; its own lines are filtered without the proxies.
  thread_local bool inReader = false;
  ProxyReader reader = gProxyReader.load(std::memory_order_acquire);
  if (reader && !inReader) {
    inReader = true;
    ProxyUrls proxies = reader();
    inReader = false;
    for (const std::string& url : {proxies.http, proxies.https}) {
      if (url.empty()) continue;
      std::string masked = maskProxyUrl(url);
      if (!masked.empty()) addLiteralIfPresent(plan.proxies, line, url, masked);
    }
  }
  plan.urls = findText(line, 0, "://") != std::string_view::npos &&
              memchr(line.data(), '@', line.size()) != nullptr;
  plan.sshKeys = findText(line, 0, kSshPrefix) != std::string_view::npos;
  return plan;
}

// Each rule reads `in` and, when it changes something, writes the whole result to `out` and
// returns true. Matches start and end on whole escape sequences ("\n", "\u00e9"), so the result
// stays a valid JSON string body.

bool replaceLiteral(std::string_view in, const Literal& lit, std::string& out) {
  bool changed = false;
  size_t pos = 0, boundary = 0, copied = 0;
  while (true) {
    size_t hit = findText(in, pos, lit.needle);
    if (hit == std::string_view::npos) break;
    while (boundary < hit) boundary += unitLength(in, boundary);
    size_t end = hit;
    while (boundary == hit && end < hit + lit.needle.size()) end += unitLength(in, end);
    if (boundary != hit || end != hit + lit.needle.size()) {  // splits an escape sequence
      pos = hit + 1;
      continue;
    }
    if (!changed) out.clear();
    changed = true;
    out.append(in, copied, hit - copied);
    out += lit.replacement;
    copied = pos = boundary = hit + lit.needle.size();
  }
  if (changed) out.append(in, copied);
  return changed;
}

bool endsParamValue(char c) {
  return c == ' ' || c == '"' || c == '&' || c == '\\';
}

bool maskParams(std::string_view in, std::string& out) {
  bool changed = false;
  size_t pos = 0, copied = 0;
  while (pos < in.size()) {
    const void* hit = memchr(in.data() + pos, '=', in.size() - pos);
    if (!hit) break;
    size_t eq = static_cast<size_t>(static_cast<const char*>(hit) - in.data());
    if (!endsWithFilterKey(in, eq)) {
      pos = eq + 1;
      continue;
    }
    size_t end = eq + 1;
    while (end < in.size() && !endsParamValue(in[end])) ++end;
    if (!changed) out.clear();
    changed = true;
    out.append(in, copied, eq + 1 - copied);
    out += kFiltered;
    copied = pos = end;
  }
  if (changed) out.append(in, copied);
  return changed;
}

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The length of the key body after "ssh-rsa " that the pattern
//   (?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=|[A-Za-z0-9+/]{4})
// matches with leftmost-first semantics, or 0 when it does not match.
size_t sshBodyLength(std::string_view in, size_t start) {
  size_t run = 0;
  while (start + run < in.size() && isBase64(in[start + run])) ++run;
  size_t pad = 0;
  while (pad < 2 && start + run + pad < in.size() && in[start + run + pad] == '=') ++pad;
  size_t rest = run % 4;
  if (rest == 2 && pad == 2) return run + 2;
  if (rest == 3 && pad >= 1) return run + 1;
  return run - rest;  // whole groups of four only; 0 when there is none
}

bool maskSshKeys(std::string_view in, std::string& out) {
  bool changed = false;
  size_t pos = 0, copied = 0;
  while (true) {
    size_t hit = findText(in, pos, kSshPrefix);
    if (hit == std::string_view::npos) break;
    size_t body = sshBodyLength(in, hit + kSshPrefix.size());
    if (body == 0) {
      pos = hit + 1;
      continue;
    }
    if (!changed) out.clear();
    changed = true;
    out.append(in, copied, hit - copied);
    out += kSshMasked;
    copied = pos = hit + kSshPrefix.size() + body;
  }
  if (changed) out.append(in, copied);
  return changed;
}

// Runs the rules in their fixed order over one segment; returns the result, which is `seg`
// itself when nothing changed and otherwise lives in per-thread scratch space until the next call
// (kept across lines so long lines do not cost fresh pages each time).
std::string_view maskSegment(std::string_view seg, const Plan& plan) {
  thread_local std::string a, b;
  std::string_view cur = seg;
  std::string* next = &a;
  auto step = [&](bool did) {
    if (!did) return;
    cur = *next;
    next = (next == &a) ? &b : &a;
  };
  for (const Literal& lit : plan.secrets) step(replaceLiteral(cur, lit, *next));
  // Proxies before parameters: a parameter value ends at '&' or a blank, which a proxy password
  // may hold, and masking it first would leave the rest of the password unmatched.
  for (const Literal& lit : plan.proxies) step(replaceLiteral(cur, lit, *next));
  if (plan.urls) step(text::maskUrlUserInfo(cur, *next));
  if (plan.params) step(maskParams(cur, *next));
  if (plan.sshKeys) step(maskSshKeys(cur, *next));
  return cur;
}

bool isStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',' || c == ' ' ||
         c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string maskProxyUrl(std::string_view url) {
  std::string scheme;
  std::string_view rest = url;
  size_t sep = url.find("://");
  if (sep != std::string_view::npos && sep > 0 &&
      ((url[0] | 0x20) >= 'a' && (url[0] | 0x20) <= 'z')) {
    bool valid = true;
    for (char c : url.substr(0, sep)) {
      valid = valid && (isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (valid) {
      for (char c : url.substr(0, sep)) scheme += static_cast<char>(tolower(c));
      rest = url.substr(sep + 3);
    }
  }
  // Credentials end at the last '@' of the authority. Being lenient here is deliberate: an
  // address that a strict parser would refuse still has its credentials masked.
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view userinfo = authority.substr(0, at);
  std::string_view host = authority.substr(at + 1);
  host = host.substr(0, host.find_first_of("?#"));
  std::string out;
  if (!scheme.empty()) out += scheme + "://";
  out += kFiltered;
  if (userinfo.find(':') != std::string_view::npos) {
    out += ':';
    out += kFiltered;
  }
  out += '@';
  out += host;
  return out;
}

void setProxyReader(ProxyReader reader) {
  gProxyReader.store(reader, std::memory_order_release);
}

std::string filterMsg(std::string_view line) {
  Plan plan = planFor(line);
  if (!plan.any()) return std::string(line);

  std::string out;
  out.reserve(line.size() + line.size() / 2 + 64);
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < n && line[j] != '"') j += (line[j] == '\\') ? 2 : 1;
      j = std::min(j, n);
      out += '"';
      out += maskSegment(line.substr(i + 1, j - i - 1), plan);
      if (j < n) out += '"';
      i = j + 1;
    } else if (isStructural(c)) {
      out += c;
      ++i;
    } else {
      // A number or literal: one holding a secret is replaced whole by a string, so the line
      // keeps its JSON shape.
      size_t j = i;
      while (j < n && line[j] != '"' && !isStructural(line[j])) ++j;
      std::string_view token = line.substr(i, j - i);
      std::string_view masked = maskSegment(token, plan);
      out +=
          masked.data() == token.data() && masked.size() == token.size() ? token : kQuotedFiltered;
      i = j;
    }
  }
  return out;
}

}  // namespace corvik::log
