/*
 * Turns one JSON log line into a colored, single-line console rendering. Scanner validates the
 * whole line and collects the top-level members with their raw JSON text and, for strings, the
 * decoded text. format then takes level, time, caller and message, sorts the other fields with
 * "error" first and the rest by key, and writes them with ANSI colors, escaping control
 * characters. ConsoleWriter::write formats and passes the result to another writer, so a line that
 * fails to scan is returned as an error and nothing is written. FdWriter writes to a descriptor
 * under a mutex, retrying partial and interrupted writes.
 */
#include "internal/corvik_logs/console_writer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "internal/text/hex.h"
#include "internal/text/json_string.h"
#include "internal/text/utf8.h"

namespace corvik::log {

using text::appendUtf8;
namespace {

// ANSI SGR sequences; colorize closes every colored piece with kReset so the color does not spill
// into the next piece.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDarkGray = "\x1b[90m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kBoldRed = "\x1b[1;31m";

// Nesting deeper than this is refused rather than walked.
constexpr size_t kMaxDepth = 256;

enum class Kind { kString, kNumber, kOther };

// raw is a view into the scanned line, so members are usable only while that line is alive.
struct Member {
  std::string key;
  Kind kind;
  std::string_view raw;  // the value's JSON text
  std::string text;      // decoded, for strings
};

// A validating scanner for one JSON object on one line. Nested values are checked with an
// explicit stack, so hostile nesting cannot exhaust the call stack.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Members are pushed in input order, duplicates included. end() then requires that only
  // whitespace follows the closing brace.
  Status object(std::vector<Member>& members) {
    ws();
    if (!at('{')) return fail("expected a JSON object");
    ++p_;
    ws();
    if (at('}')) {
      ++p_;
      return end();
    }
    while (true) {
      ws();
      Member m;
      if (!at('"')) return fail("expected a member name");
      if (!string(&m.key)) return error();
      ws();
      if (!at(':')) return fail("expected ':'");
      ++p_;
      ws();
      size_t start = p_;
      if (!value(&m.kind, &m.text)) return error();
      m.raw = s_.substr(start, p_ - start);
      members.push_back(std::move(m));
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) {
        ++p_;
        return end();
      }
      return fail("expected ',' or '}'");
    }
  }

 private:
  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }
  void ws() {
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) {
      ++p_;
    }
  }
  Status end() {
    ws();
    if (p_ != s_.size()) return fail("unexpected text after the object");
    return {};
  }
  // Only the first failure is kept, with the offset p_ had when it was found; error() rebuilds the
  // Status from that text.
  Status fail(const char* what) {
    fail_(what);
    return error();
  }
  // Returns false so that the bool-returning scanners can end with `return fail_(...)`.
  bool fail_(const char* what) {
    if (err_.empty())
      err_ = std::string("invalid log line: ") + what + " at offset " + std::to_string(p_);
    return false;
  }
  Status error() const { return corvik::fail(err_, ErrorCode::kInvalidArgument); }

  // p_ moves past each digit as it is read, including on failure.
  bool hex4(uint32_t* cp) {
    if (p_ + 4 > s_.size()) return fail_("short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[p_++];
      int d = text::hexDigitValue(c);
      if (d < 0) return fail_("bad \\u escape");
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    *cp = v;
    return true;
  }

  // At the opening quote; decodes into `out` when given.
  bool string(std::string* out) {
    // plain marks the start of the current unescaped run. flush copies that run before each escape
    // and at the closing quote, so ordinary bytes are copied in blocks.
    ++p_;
    size_t plain = p_;
    auto flush = [&] {
      if (out) out->append(s_, plain, p_ - plain);
    };
    while (p_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c < 0x20) return fail_("control character in a string");
      if (c != '\\') {
        ++p_;
        continue;
      }
      flush();
      if (p_ + 1 >= s_.size()) return fail_("unterminated string");
      char e = s_[p_ + 1];
      p_ += 2;
      char plainChar = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/': plainChar = e; break;
        case 'b': plainChar = '\b'; break;
        case 'f': plainChar = '\f'; break;
        case 'n': plainChar = '\n'; break;
        case 'r': plainChar = '\r'; break;
        case 't': plainChar = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (text::isHighSurrogate(cp) && p_ + 1 < s_.size() && s_[p_] == '\\' &&
              s_[p_ + 1] == 'u') {
            size_t save = p_;
            p_ += 2;
            uint32_t low = 0;
            if (!hex4(&low)) return false;
            if (text::isLowSurrogate(low)) {
              cp = text::joinSurrogates(cp, low);
            } else {
              p_ = save;
            }
          }
          if (out) appendUtf8(*out, text::replaceLoneSurrogate(cp));
          break;
        }
        default: return fail_("bad escape");
      }
      if (plainChar && out) *out += plainChar;
      plain = p_;
    }
    return fail_("unterminated string");
  }

  bool digits() {
    size_t start = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    return p_ > start;
  }

  // Follows JSON's number grammar: a leading 0 stands alone, so in "012" only "0" is consumed and
  // the caller then fails on '1'. Only '-' is accepted as a sign.
  bool number() {
    if (at('-')) ++p_;
    if (at('0')) {
      ++p_;
    } else if (!digits()) {
      return fail_("bad number");
    }
    if (at('.')) {
      ++p_;
      if (!digits()) return fail_("bad number");
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digits()) return fail_("bad number");
    }
    return true;
  }

  bool scalar(Kind* kind, std::string* text) {
    if (p_ >= s_.size()) return fail_("unexpected end");
    char c = s_[p_];
    if (c == '"') {
      if (kind) *kind = Kind::kString;
      return string(text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (kind) *kind = Kind::kNumber;
      return number();
    }
    if (kind) *kind = Kind::kOther;
    // The literals are matched as prefixes; in "trueX" the "true" is accepted, and the caller then
    // fails on 'X'.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(p_, lit.size()) == lit) {
        p_ += lit.size();
        return true;
      }
    }
    return fail_("unexpected character");
  }

  bool value(Kind* kind, std::string* text) {
    if (!at('{') && !at('[')) return scalar(kind, text);
    *kind = Kind::kOther;
    // The stack holds the opening brackets, so closing brackets are matched without recursion.
    std::vector<char> stack{s_[p_++]};
    bool first = true;
    while (true) {
      ws();
      if (p_ >= s_.size()) return fail_("unexpected end");
      char close = stack.back() == '{' ? '}' : ']';
      // first allows an empty container right after its opening. After a comma it is false, so
      // "[1,]" fails because ']' is not a value.
      if (first && s_[p_] == close) {
        ++p_;
        stack.pop_back();
      } else {
        if (stack.back() == '{') {
          if (!at('"')) return fail_("expected a member name");
          if (!string(nullptr)) return false;
          ws();
          if (!at(':')) return fail_("expected ':'");
          ++p_;
          ws();
        }
        if (at('{') || at('[')) {
          if (stack.size() >= kMaxDepth) return fail_("nested too deeply");
          stack.push_back(s_[p_++]);
          first = true;
          continue;
        }
        if (!scalar(nullptr, nullptr)) return false;
      }
      // After a complete value: a separator, or the end of one or more containers.
      while (true) {
        // Returns once the outermost container has closed; until then a comma or matching closer
        // must follow.
        if (stack.empty()) return true;
        ws();
        if (at(',')) {
          ++p_;
          first = false;
          break;
        }
        if (at(stack.back() == '{' ? '}' : ']')) {
          ++p_;
          stack.pop_back();
          continue;
        }
        return fail_("expected ',' or a closing bracket");
      }
    }
  }

  std::string_view s_;
  size_t p_ = 0;
  std::string err_;
};

void colorize(std::string& out, std::string_view text, std::string_view color) {
  out += color;
  out += text;
  out += kReset;
}

// "2024-05-06T21:41:07+02:00" -> "9:41PM"; anything else is shown as it is.
std::string consoleTime(std::string_view t) {
  auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  if (t.size() < 16 || t[10] != 'T' || t[13] != ':' || !digit(11) || !digit(12) || !digit(14) ||
      !digit(15)) {
    return std::string(t);
  }
  int hour = (t[11] - '0') * 10 + (t[12] - '0');
  if (hour > 23) return std::string(t);
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  std::string out = std::to_string(h12);
  out += ':';
  out.append(t.substr(14, 2));
  out += hour < 12 ? "AM" : "PM";
  return out;
}

void appendLevel(std::string& out, std::string_view level) {
  if (level == "debug") return colorize(out, "DBG", kYellow);
  if (level == "info") return colorize(out, "INF", kGreen);
  if (level == "warn") return colorize(out, "WRN", kRed);
  if (level == "error") return colorize(out, "ERR", kBoldRed);
  if (level == "fatal") return colorize(out, "FTL", kBoldRed);
  if (level == "panic") return colorize(out, "PNC", kBoldRed);
  colorize(out, "???", kBold);
}

// Logged text is partly request-controlled: no control character (C0, DEL, C1) and no byte that
// is not UTF-8 reaches the terminal raw, so nobody can forge a line or send the terminal commands.
std::string escaped(std::string_view text) {
  std::string out;
  text::appendControlsEscaped(out, text);
  return out;
}

// Quoting is needed for an empty-free text only when it holds an ASCII space or control, a quote,
// a backslash, DEL, a byte sequence that decodeUtf8 gives length 0, or a C1 code point. An empty
// string needs no quotes and is written as nothing.
bool needsQuotes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= 0x20 || c == '"' || c == '\\' || c == 0x7f) return true;
      ++i;
      continue;
    }
    text::DecodedRune r = text::decodeUtf8(s.substr(i));
    if (r.length == 0 || r.value <= 0x9f) return true;
    i += r.length;
  }
  return false;
}

void appendValue(std::string& out, const Member& m) {
  if (m.kind != Kind::kString) {
    // Numbers, literals and nested containers are shown as their raw JSON with controls escaped.
    text::appendControlsEscaped(out, m.raw);
  } else if (needsQuotes(m.text)) {
    text::appendJsonString(out, m.text, {.escapeAllControls = true});
  } else {
    out += m.text;
  }
}

}  // namespace

Status FdWriter::write(std::string_view line) {
  // The lock keeps lines from concurrent callers from interleaving.
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write to console: ") + strerror(errno), ErrorCode::kUnavailable);
    }
    // A partial write only shortens the remaining text, and the loop writes the rest.
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

ConsoleWriter::ConsoleWriter(WriterPtr out, std::string workingDir) : out_(std::move(out)) {
  if (workingDir.empty()) {
    std::error_code ec;
    // If the directory cannot be read, the error code is set and the path is empty, so no caller
    // prefix is stripped.
    workingDir = std::filesystem::current_path(ec).string();
  }
  if (!workingDir.empty()) {
    cwdPrefix_ = std::move(workingDir);
    // The trailing '/' makes the prefix match whole directory names only.
    if (cwdPrefix_.back() != '/') cwdPrefix_ += '/';
  }
}

Result<std::string> ConsoleWriter::format(std::string_view jsonLine) const {
  std::vector<Member> members;
  Status st = Scanner(jsonLine).object(members);
  if (!st.ok()) return st.error();

  // Like a map: a later member of the same name wins.
  const Member* level = nullptr;
  const Member* time = nullptr;
  const Member* caller = nullptr;
  const Member* message = nullptr;
  std::vector<const Member*> fields;
  for (const Member& m : members) {
    if (m.key == "level")
      level = &m;
    else if (m.key == "time")
      time = &m;
    else if (m.key == "caller")
      caller = &m;
    else if (m.key == "message")
      message = &m;
    else
      fields.push_back(&m);
  }
  // The sort is stable, so equal keys keep their input order. The loop below then skips all but
  // the last of them, which is the later-wins rule.
  std::stable_sort(fields.begin(), fields.end(), [](const Member* a, const Member* b) {
    bool aErr = a->key == "error", bErr = b->key == "error";
    if (aErr != bErr) return aErr;
    return a->key < b->key;
  });

  std::string out;
  out.reserve(jsonLine.size() + 64);
  auto separate = [&] {
    if (!out.empty()) out += ' ';
  };
  // Strings use their decoded text, and any other value uses its raw JSON.
  auto textOf = [](const Member* m) -> std::string_view {
    return m->kind == Kind::kString ? std::string_view(m->text) : m->raw;
  };

  // separate() adds a space only after existing output, so a line without a time starts with the
  // level.
  if (time && !textOf(time).empty()) colorize(out, escaped(consoleTime(textOf(time))), kDarkGray);
  separate();
  appendLevel(out, level && level->kind == Kind::kString ? std::string_view(level->text) : "");
  if (caller && !textOf(caller).empty()) {
    std::string_view path = textOf(caller);
    // The prefix is removed only when the path is strictly longer, so a caller equal to the
    // directory itself stays as it is.
    if (!cwdPrefix_.empty() && path.size() > cwdPrefix_.size() &&
        path.substr(0, cwdPrefix_.size()) == cwdPrefix_) {
      path.remove_prefix(cwdPrefix_.size());
    }
    separate();
    colorize(out, escaped(path), kBold);
    colorize(out, " >", kCyan);
  }
  if (message && !textOf(message).empty()) {
    separate();
    // The message is escaped but not colored.
    text::appendControlsEscaped(out, textOf(message));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && fields[i + 1]->key == fields[i]->key) continue;
    const Member& f = *fields[i];
    separate();
    if (f.key == "error") {
      // The value stays red too, because kRed is reopened around appendValue and reset afterwards.
      colorize(out, escaped(f.key) + "=", kRed);
      out += kRed;
      appendValue(out, f);
      out += kReset;
    } else {
      colorize(out, escaped(f.key) + "=", kCyan);
      appendValue(out, f);
    }
  }
  out += '\n';
  return out;
}

Status ConsoleWriter::write(std::string_view line) {
  Result<std::string> text = format(line);
  if (!text.ok()) return text.error();
  return out_->write(*text);
}

}  // namespace corvik::log
