/*
 * Formats times and durations into fixed texts: a local timestamp with a trimmed fraction, and
 * durations in hours, minutes and seconds or in a single unit below a second.
 */
#include "internal/formats/go_text.h"

#include <ctime>

#include <fmt/core.h>

namespace corvik::formats {

// For times before 1970 the remainder is negative and is borrowed from the seconds: -1.5 s gives
// secs -2 and frac 500000000, printed as ".5".
std::string timeText(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char date[32], zone[16], offset[8];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(offset, sizeof offset, "%z", &tm);
  strftime(zone, sizeof zone, "%Z", &tm);
  std::string fraction = fmt::format("{:09d}", frac);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}{}{} {} {}", date, fraction.empty() ? "" : ".", fraction, offset, zone);
}

// Negating through unsigned keeps the most negative count in range. Hours and minutes appear only
// once reached: 3723.5 s gives "1h2m3.5s", 120 s gives "2m0s", and 1500000 ns gives "1.5ms".
std::string durationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  auto trimmed = [](uint64_t whole, uint64_t frac, int digits) {
    std::string f = fmt::format("{:0{}d}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::to_string(whole) : fmt::format("{}.{}", whole, f);
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + trimmed(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + trimmed(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string((secs / 60) % 60) + "m";
  out += trimmed(secs % 60, frac, 9) + "s";
  return out;
}

}  // namespace corvik::formats
