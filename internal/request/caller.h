#pragma once
// The caller of a protected request: a copy of the signed-in user's record with the limits that
// apply to the user, as the request authentication loads it. The service reads `id`, `name`,
// `email`, `role`, `status` and `instanceTypeLimits`; the authentication fills them from the user
// record of the data-access layer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvik::request {

// The limit on the caller's systems of one enabled instance type.
struct CallerInstanceTypeLimit {
  std::optional<std::string>
      userInstanceTypeLimitId;  // the user's own limit row; none: the default applies
  std::string instanceTypeId;
  std::string text;
  bool gpu = false;
  int32_t limit = 0;
  int32_t defaultLimit = 0;
  int32_t systemCount = 0;
  bool usingDefaultLimit = false;
  std::string cloud;
};

struct Caller {
  std::string id;
  std::string name;
  std::string email;
  int32_t role = 0;
  int32_t status = 0;
  std::vector<CallerInstanceTypeLimit> instanceTypeLimits;
};

}  // namespace corvik::request
