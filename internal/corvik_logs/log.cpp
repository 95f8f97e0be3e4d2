#include "internal/corvik_logs/log.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/corvik_logs/filter.h"

namespace corvik::log {
namespace {

struct Outputs {
  std::vector<WriterPtr> writers;
};

std::mutex gOutputsMu;
std::shared_ptr<const Outputs> gOutputs;  // guarded by gOutputsMu; lines hold their own copy

std::shared_ptr<const Outputs> currentOutputs() {
  std::lock_guard lock(gOutputsMu);
  return gOutputs;
}

// Local RFC 3339 time with whole seconds; formatted once per second per thread, since
// localtime_r takes a process-wide lock.
void appendTime(std::string& out) {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[40];
  thread_local size_t cachedLen = 0;
  time_t now = time(nullptr);
  if (now != cachedSecond) {
    struct tm tm {};
    localtime_r(&now, &tm);
    size_t n = strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cached[n++] = 'Z';
    } else {
      char sign = off < 0 ? '-' : '+';
      off = std::labs(off);
      n += static_cast<size_t>(snprintf(cached + n, sizeof cached - n, "%c%02ld:%02ld", sign,
                                        off / 3600, (off % 3600) / 60));
    }
    cachedLen = n;
    cachedSecond = now;
  }
  out.append(cached, cachedLen);
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
  }
  return "";
}

void setOutputs(std::vector<WriterPtr> outputs) {
  auto next = std::make_shared<Outputs>();
  next->writers = std::move(outputs);
  std::lock_guard lock(gOutputsMu);
  gOutputs = std::move(next);
}

void writeLine(std::string_view line) {
  std::string filtered = filterMsg(line);
  auto outputs = currentOutputs();
  if (!outputs || outputs->writers.empty()) {
    fwrite(filtered.data(), 1, filtered.size(), stdout);
    fflush(stdout);
    return;
  }
  for (const auto& w : outputs->writers) {
    Status st = w->write(filtered);
    if (!st.ok()) {
      fprintf(stderr, "log output failed: %s\n", st.error().text().c_str());
    }
  }
}

template <typename Self>
Self& BasicEvent<Self>::f64(std::string_view key, double value) {
  key_(key);
  if (std::isfinite(value)) {
    buf_ += fmt::format("{}", value);
  } else {
    appendJsonString(buf_, std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
  }
  return self();
}

template <typename Self>
void BasicEvent<Self>::finish(std::string_view message) {
  buf_ += ",\"time\":\"";
  appendTime(buf_);
  buf_ += "\",\"caller\":";
  appendJsonString(buf_, loc_.file_name());
  buf_.pop_back();  // reopen the string to add ":line"
  buf_ += ':';
  buf_ += std::to_string(loc_.line());
  buf_ += '"';
  if (!message.empty()) {
    buf_ += ",\"message\":";
    appendJsonString(buf_, message);
  }
  buf_ += "}\n";
  writeLine(buf_);
}

template class BasicEvent<Event>;
template class BasicEvent<FatalEvent>;

void FatalEvent::msg(std::string_view message) {
  finish(message);
  fflush(stdout);
  fflush(stderr);
  _exit(1);
}

}  // namespace corvik::log
