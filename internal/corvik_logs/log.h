#pragma once
// The process-wide structured logger.
//
//   log::info().str("systemId", id).i64("count", n).msg("System started");
//   log::error().err(result.error()).str("key", key).msgf("Cannot read {}", path);
//   log::fatal().err(e).msg("Config is invalid");   // writes every output, then _exit(1)
//
// Nothing is written until the event is finished with msg()/msgf(). Each event becomes one JSON
// object on one line: "level", the fields in the order they were added, "time" (local RFC 3339,
// whole seconds), "caller" (file:line) and "message" (left out when empty). The line passes the
// secret filter once and then goes to every configured output in turn; an output that fails is
// reported on stderr and the others still get the line.

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "internal/corvik_errors/result.h"
#include "internal/text/json_string.h"

namespace corvik::log {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal, kPanic };
std::string_view levelName(Level level);

// A byte sink for complete, already filtered JSON lines (including the trailing '\n').
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view line) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Replaces the outputs of the process-wide logger. Safe to call while other threads log; events
// already being written finish on the old outputs. With no outputs configured, lines go to stdout.
void setOutputs(std::vector<WriterPtr> outputs);

// Writes one raw line through the secret filter to every output. Used by the event builder and by
// tests; callers normally finish an event instead.
void writeLine(std::string_view line);

// Appends `text` to `out` as a JSON string literal (with the quotes).
inline void appendJsonString(std::string& out, std::string_view s) {
  text::appendJsonString(out, s);
}

template <typename Self>
class BasicEvent {
 public:
  Self& str(std::string_view key, std::string_view value) {
    key_(key);
    appendJsonString(buf_, value);
    return self();
  }
  Self& i64(std::string_view key, int64_t value) {
    key_(key);
    buf_ += std::to_string(value);
    return self();
  }
  Self& u64(std::string_view key, uint64_t value) {
    key_(key);
    buf_ += std::to_string(value);
    return self();
  }
  Self& boolean(std::string_view key, bool value) {
    key_(key);
    buf_ += value ? "true" : "false";
    return self();
  }
  Self& f64(std::string_view key, double value);
  // Any other value, given as its JSON text (a list, a record). The text must be valid JSON.
  Self& json(std::string_view key, std::string_view jsonText) {
    key_(key);
    buf_ += jsonText;
    return self();
  }
  Self& strs(std::string_view key, const std::vector<std::string>& values) {
    key_(key);
    buf_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) buf_ += ',';
      appendJsonString(buf_, values[i]);
    }
    buf_ += ']';
    return self();
  }
  // A failure under the name "error"; its text.
  Self& err(const Error& e) { return str("error", e.text()); }
  Self& err(std::string_view text) { return str("error", text); }

 protected:
  BasicEvent(Level level, std::source_location loc) : level_(level), loc_(loc) {
    buf_.reserve(256);
    buf_ += "{\"level\":\"";
    buf_ += levelName(level);
    buf_ += '"';
  }
  void finish(std::string_view message);

 private:
  Self& self() { return static_cast<Self&>(*this); }
  void key_(std::string_view key) {
    buf_ += ',';
    appendJsonString(buf_, key);
    buf_ += ':';
  }

  Level level_;
  std::source_location loc_;
  std::string buf_;
};

class Event : public BasicEvent<Event> {
 public:
  Event(Level level, std::source_location loc) : BasicEvent(level, loc) {}
  void msg(std::string_view message) { finish(message); }
  template <typename... Args>
  void msgf(fmt::format_string<Args...> pattern, Args&&... args) {
    finish(fmt::format(pattern, std::forward<Args>(args)...));
  }
};

// A fatal event ends the process with exit status 1 once it is written; no destructors run.
class FatalEvent : public BasicEvent<FatalEvent> {
 public:
  explicit FatalEvent(std::source_location loc) : BasicEvent(Level::kFatal, loc) {}
  [[noreturn]] void msg(std::string_view message);
  template <typename... Args>
  [[noreturn]] void msgf(fmt::format_string<Args...> pattern, Args&&... args) {
    msg(fmt::format(pattern, std::forward<Args>(args)...));
  }
};

inline Event debug(std::source_location loc = std::source_location::current()) {
  return Event(Level::kDebug, loc);
}
inline Event info(std::source_location loc = std::source_location::current()) {
  return Event(Level::kInfo, loc);
}
inline Event warn(std::source_location loc = std::source_location::current()) {
  return Event(Level::kWarn, loc);
}
inline Event error(std::source_location loc = std::source_location::current()) {
  return Event(Level::kError, loc);
}
inline FatalEvent fatal(std::source_location loc = std::source_location::current()) {
  return FatalEvent(loc);
}

}  // namespace corvik::log
