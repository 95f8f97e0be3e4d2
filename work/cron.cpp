/*
 * Turns cron text into Schedule objects that answer "the next run time after t". Each field
 * becomes a bit mask where bit i is set when value i is allowed, and bit 63 marks a field written
 * as a bare star. SpecSchedule::next walks local time forward from month down to second, testing
 * each unit against its mask, while EverySchedule adds a fixed number of seconds. parseCronSpec
 * handles @ descriptors, which expand to fixed field strings or a fixed interval, and otherwise
 * parses five or six whitespace-separated fields.
 */
#include "work/cron.h"

#include <time.h>

#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace corvik::work {

namespace {

// Lies above every field's value range (at most 59), so it never collides with a value bit;
// dayMatches reads it to choose how day-of-month and day-of-week combine.
constexpr uint64_t kStarBit = uint64_t{1} << 63;

// Inclusive value range of one field; names[i] stands for nameBase + i.
struct Bounds {
  int min;
  int max;
  const char* const* names;  // names of the values from nameBase on, null-terminated; or none
  int nameBase;
};

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                                   "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const kDowNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr Bounds kSeconds{0, 59, nullptr, 0};
constexpr Bounds kMinutes{0, 59, nullptr, 0};
constexpr Bounds kHours{0, 23, nullptr, 0};
constexpr Bounds kDom{1, 31, nullptr, 0};
// nameBase 1 maps "jan" to 1, matching the 1–12 range; day-of-week names start at 0, so "sun" is
// 0.
constexpr Bounds kMonths{1, 12, kMonthNames, 1};
constexpr Bounds kDow{0, 6, kDowNames, 0};

// Always returns at least one piece: "" gives one empty piece, and "a,,b" gives three with an
// empty middle one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Names match case-insensitively before digits are tried. A leading '-' gets past from_chars but
// is then rejected, while '+', trailing text or an empty string fail the parse; the field's range
// is checked by the caller, not here.
Result<int> parseNumber(std::string_view s, const Bounds& b) {
  if (b.names) {
    std::string lower;
    for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; b.names[i]; ++i) {
      if (lower == b.names[i]) return b.nameBase + i;
    }
  }
  int v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return fail(fmt::format("failed to parse int from {}", s), ErrorCode::kInvalidArgument);
  }
  if (v < 0)
    return fail(fmt::format("negative number ({}) not allowed: {}", v, s),
                ErrorCode::kInvalidArgument);
  return v;
}

// One comma-separated part: "*", "?", "a", "a-b", each with an optional "/step".
Result<uint64_t> parseRange(std::string_view expr, const Bounds& b) {
  auto rangeAndStep = split(expr, '/');
  if (rangeAndStep.size() > 2)
    return fail(fmt::format("too many slashes: {}", expr), ErrorCode::kInvalidArgument);
  auto lowAndHigh = split(rangeAndStep[0], '-');
  if (lowAndHigh.size() > 2)
    return fail(fmt::format("too many hyphens: {}", expr), ErrorCode::kInvalidArgument);
  int start = 0, end = 0, step = 1;
  uint64_t extra = 0;
  bool single = lowAndHigh.size() == 1;
  // "*" and "?" both mean the whole range and carry the star bit; "*-5" is rejected.
  if (lowAndHigh[0] == "*" || lowAndHigh[0] == "?") {
    if (!single)
      return fail(fmt::format("'*' takes no range: {}", expr), ErrorCode::kInvalidArgument);
    start = b.min;
    end = b.max;
    extra = kStarBit;
  } else {
    auto lo = parseNumber(lowAndHigh[0], b);
    if (!lo) return lo.error();
    start = *lo;
    end = start;
    if (!single) {
      auto hi = parseNumber(lowAndHigh[1], b);
      if (!hi) return hi.error();
      end = *hi;
    }
  }
  if (rangeAndStep.size() == 2) {
    auto st = parseNumber(rangeAndStep[1], Bounds{0, 0, nullptr, 0});
    if (!st) return st.error();
    step = *st;
    // "n/step" means n up to the end of the field.
    if (single && extra == 0) end = b.max;
    if (step > 1) extra = 0;
  }
  if (start < b.min)
    return fail(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, expr),
                ErrorCode::kInvalidArgument);
  if (end > b.max)
    return fail(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, expr),
                ErrorCode::kInvalidArgument);
  if (start > end)
    return fail(
        fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr),
        ErrorCode::kInvalidArgument);
  // Checked after the range because a zero step would make the loop below never advance.
  if (step == 0)
    return fail(fmt::format("step of range should be a positive number: {}", expr),
                ErrorCode::kInvalidArgument);
  uint64_t bits = 0;
  // Sets every step-th bit from start to end inclusive; "10-20/5" sets bits 10, 15 and 20.
  for (int i = start; i <= end; i += step) bits |= uint64_t{1} << i;
  return bits | extra;
}

// Comma parts are ORed together, and the first failing part's error is returned as is.
Result<uint64_t> parseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (auto part : split(field, ',')) {
    auto r = parseRange(part, b);
    if (!r) return r.error();
    bits |= *r;
  }
  return bits;
}

// Mask for an omitted field: every value plus the star bit, as if "*" had been written.
uint64_t all(const Bounds& b) {
  uint64_t bits = 0;
  for (int i = b.min; i <= b.max; ++i) bits |= uint64_t{1} << i;
  return bits | kStarBit;
}

// mktime folds out-of-range fields over (month 12 becomes January of the next year), with tm_isdst
// -1 letting it choose daylight saving itself; localtime_r then refills every field, including
// tm_wday, which dayMatches needs.
void normalize(struct tm& tm) {
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  localtime_r(&t, &tm);
}

class SpecSchedule final : public Schedule {
 public:
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;

  // work::Schedule
  int64_t next(int64_t unixSeconds) const override {
    // Starts one second later so the result is strictly after the given time; seconds granularity
    // means no finer rounding is needed.
    time_t start = static_cast<time_t>(unixSeconds + 1);
    struct tm tm {};
    localtime_r(&start, &tm);
    bool added = false;
    // Caps the search at five years ahead; a spec that never matches, such as day 30 of February,
    // returns 0.
    const int yearLimit = tm.tm_year + 5;

  wrap:
    if (tm.tm_year > yearLimit) return 0;

    // Month bits are indexed 1–12, hence tm_mon + 1. The first time a coarser unit is advanced,
    // the finer ones are reset to their lowest value so the search starts at the beginning of the
    // new unit.
    while (!((uint64_t{1} << (tm.tm_mon + 1)) & month)) {
      if (!added) {
        added = true;
        tm.tm_mday = 1;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      }
      tm.tm_mon += 1;
      normalize(tm);
      // Each loop jumps back to wrap when its unit rolls over to its lowest value, because a carry
      // has changed a coarser unit that must be checked again; a month rolling to January also
      // re-checks the year cap.
      if (tm.tm_mon == 0) goto wrap;
    }
    while (!dayMatches(tm)) {
      if (!added) {
        added = true;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      }
      tm.tm_mday += 1;
      normalize(tm);
      // Day 1 after an increment means the month changed.
      if (tm.tm_mday == 1) goto wrap;
    }
    while (!((uint64_t{1} << tm.tm_hour) & hour)) {
      if (!added) {
        added = true;
        tm.tm_min = tm.tm_sec = 0;
      }
      tm.tm_hour += 1;
      normalize(tm);
      // Hour 0 after an increment means the day changed.
      if (tm.tm_hour == 0) goto wrap;
    }
    while (!((uint64_t{1} << tm.tm_min) & minute)) {
      if (!added) {
        added = true;
        tm.tm_sec = 0;
      }
      tm.tm_min += 1;
      normalize(tm);
      if (tm.tm_min == 0) goto wrap;
    }
    while (!((uint64_t{1} << tm.tm_sec) & second)) {
      added = true;
      tm.tm_sec += 1;
      normalize(tm);
      if (tm.tm_sec == 0) goto wrap;
    }
    // The final conversion lets mktime decide daylight saving again for the matched local time.
    tm.tm_isdst = -1;
    struct tm copy = tm;
    return static_cast<int64_t>(mktime(&copy));
  }

 private:
  // If either day field is starred, both must match, so the starred one imposes nothing. If both
  // are restricted, either suffices: "1,15" with "mon" runs on the 1st, the 15th and every Monday.
  bool dayMatches(const struct tm& tm) const {
    bool domMatch = ((uint64_t{1} << tm.tm_mday) & dom) != 0;
    bool dowMatch = ((uint64_t{1} << tm.tm_wday) & dow) != 0;
    if ((dom & kStarBit) || (dow & kStarBit)) return domMatch && dowMatch;
    return domMatch || dowMatch;
  }
};

// Interval from "@every": counts from the given time, not aligned to the clock.
class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(int64_t secs) : secs_(secs) {}
  // work::Schedule
  int64_t next(int64_t unixSeconds) const override { return unixSeconds + secs_; }

 private:
  int64_t secs_;
};

// A duration such as "1h30m", "90s", "1.5h", "500ms", in nanoseconds.
Result<double> parseDuration(std::string_view s) {
  // Scales each unit to nanoseconds; each lookup needs an exact match on the whole unit text.
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
  auto bad = [&] {
    return fail(fmt::format("time: invalid duration \"{}\"", s), ErrorCode::kInvalidArgument);
  };
  // A bare "0" is the only number allowed without a unit.
  if (s == "0") return 0.0;
  if (s.empty()) return bad();
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t numStart = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == numStart) return bad();
    double n = 0;
    auto res = std::from_chars(s.data() + numStart, s.data() + i, n);
    if (res.ec != std::errc() || res.ptr != s.data() + i) return bad();
    size_t unitStart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string_view unit = s.substr(unitStart, i - unitStart);
    bool found = false;
    for (const auto& [name, scale] : kUnits) {
      if (unit == name) {
        total += n * scale;
        found = true;
        break;
      }
    }
    if (!found) return bad();
  }
  return total;
}

// Used only for the descriptors, whose literal fields are ones parseField accepts.
SchedulePtr fromFields(const char* s, const char* m, const char* h, const char* d, const char* mo,
                       const char* w) {
  auto sched = std::make_shared<SpecSchedule>();
  sched->second = *parseField(s, kSeconds);
  sched->minute = *parseField(m, kMinutes);
  sched->hour = *parseField(h, kHours);
  sched->dom = *parseField(d, kDom);
  sched->month = *parseField(mo, kMonths);
  sched->dow = *parseField(w, kDow);
  return sched;
}

}  // namespace

Result<SchedulePtr> parseCronSpec(std::string_view cronExpr) {
  // Trim surrounding blanks.
  while (!cronExpr.empty() && std::isspace(static_cast<unsigned char>(cronExpr.front())))
    cronExpr.remove_prefix(1);
  while (!cronExpr.empty() && std::isspace(static_cast<unsigned char>(cronExpr.back())))
    cronExpr.remove_suffix(1);
  if (cronExpr.empty()) return fail("empty spec string", ErrorCode::kInvalidArgument);

  if (cronExpr.front() == '@') {
    if (cronExpr == "@yearly" || cronExpr == "@annually")
      return fromFields("0", "0", "0", "1", "1", "*");
    if (cronExpr == "@monthly") return fromFields("0", "0", "0", "1", "*", "*");
    if (cronExpr == "@weekly") return fromFields("0", "0", "0", "*", "*", "0");
    if (cronExpr == "@daily" || cronExpr == "@midnight")
      return fromFields("0", "0", "0", "*", "*", "*");
    if (cronExpr == "@hourly") return fromFields("0", "0", "*", "*", "*", "*");
    constexpr std::string_view kEvery = "@every ";
    if (cronExpr.substr(0, kEvery.size()) == kEvery) {
      auto d = parseDuration(cronExpr.substr(kEvery.size()));
      if (!d)
        return fail(fmt::format("failed to parse duration {}: {}", cronExpr, d.error().text()),
                    ErrorCode::kInvalidArgument);
      // Truncates to whole seconds with a floor of one: "@every 500ms" gives 0 and becomes 1 s,
      // while "@every 1.5m" gives 90 s.
      int64_t secs = static_cast<int64_t>(*d / 1e9);
      if (secs < 1) secs = 1;
      return SchedulePtr(std::make_shared<EverySchedule>(secs));
    }
    return fail(fmt::format("unrecognized descriptor: {}", cronExpr), ErrorCode::kInvalidArgument);
  }

  std::vector<std::string_view> fields;
  size_t i = 0;
  // Runs of any whitespace separate fields, so tabs and repeated spaces are accepted.
  while (i < cronExpr.size()) {
    while (i < cronExpr.size() && std::isspace(static_cast<unsigned char>(cronExpr[i]))) ++i;
    size_t start = i;
    while (i < cronExpr.size() && !std::isspace(static_cast<unsigned char>(cronExpr[i]))) ++i;
    if (i > start) fields.push_back(cronExpr.substr(start, i - start));
  }
  if (fields.size() != 5 && fields.size() != 6) {
    return fail(fmt::format("expected 5 to 6 fields, found {}: {}", fields.size(), cronExpr),
                ErrorCode::kInvalidArgument);
  }
  auto sched = std::make_shared<SpecSchedule>();
  const Bounds* bounds[] = {&kSeconds, &kMinutes, &kHours, &kDom, &kMonths, &kDow};
  uint64_t* slots[] = {&sched->second, &sched->minute, &sched->hour,
                       &sched->dom,    &sched->month,  &sched->dow};
  // Fields fill seconds, minutes, hours, day-of-month, month and day-of-week in that order. With
  // five fields the first is still seconds, and day-of-week becomes every day with the star bit.
  for (size_t f = 0; f < 6; ++f) {
    if (f >= fields.size()) {
      *slots[f] = all(*bounds[f]);
      continue;
    }
    auto bits = parseField(fields[f], *bounds[f]);
    if (!bits) return bits.error();
    *slots[f] = *bits;
  }
  return SchedulePtr(sched);
}

}  // namespace corvik::work
