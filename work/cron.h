#pragma once
// The cron parser of periodic jobs.
//
// A cron expression is six fields, seconds first, the day of the week optional:
//   second minute hour day-of-month month [day-of-week]
// Each field is "*" or "?", a value, a range "a-b", any of these with a step "/n", or a comma list
// of them; months and weekdays also by their three-letter English names (any case); Sunday is 0.
// When both day fields are restricted a day matching either counts; otherwise both must match.
// Descriptors: "@yearly" ("@annually"), "@monthly", "@weekly", "@daily" ("@midnight"), "@hourly",
// and "@every <duration>" (a duration such as "90s", "1h30m", "500ms"; below one second counts
// as one second, fractions of a second are dropped).
//
// Times are Unix seconds; the fields are matched in the host's local zone.

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/corvik_errors/result.h"

namespace corvik::work {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `unixSeconds`; 0 when there is none within five years.
  virtual int64_t next(int64_t unixSeconds) const = 0;
};
using SchedulePtr = std::shared_ptr<const Schedule>;

Result<SchedulePtr> parseCronSpec(std::string_view cronExpr);

}  // namespace corvik::work
