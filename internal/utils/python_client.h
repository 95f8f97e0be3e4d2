#pragma once
// Finding the Python client package among the files of its embedded set.

#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::utils {

// The first path whose last element begins with "corvik_client" and ends with ".whl", directory
// included; otherwise the failure "whl file cannot be found" (logged).
Result<std::string> GetWhlFileName(const std::vector<std::string>& assetNames);

}  // namespace corvik::utils
