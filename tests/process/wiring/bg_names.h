#pragma once
// The fourteen job names the service registers, sorted as a heartbeat lists them.

#include <algorithm>
#include <string>
#include <vector>

#include "internal/bg/processor.h"

namespace corvik::testing {

inline std::vector<std::string> sortedJobNames() {
  std::vector<std::string> names(std::begin(bg::kJobNames), std::end(bg::kJobNames));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvik::testing
