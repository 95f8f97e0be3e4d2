#pragma once
// Record times as the API messages carry them: whole Unix seconds, rounded down.

#include <chrono>
#include <cstdint>

#include "internal/db/value.h"

namespace corvik::dao {

inline int64_t unixSeconds(db::Timestamp t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace corvik::dao
