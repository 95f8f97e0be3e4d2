#pragma once
// Field checks of the public system requests. Each check that fails adds one field error; the
// checks run in a fixed order so the list reads the same way every time. A failed read of the
// stored data is no field error: it ends the check, drops the list and is returned.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "internal/db/dao/daos.h"
#include "v2/system_service.pb.h"

namespace corvik::validations {

using SystemValidationError = ::ai::brisel::corvik::v2::SystemValidationError;
using SystemErrors = std::vector<SystemValidationError>;

inline constexpr int MaxNameLength = 64;
inline constexpr int32_t DiskSizeGbMin = 256;
inline constexpr int32_t DiskSizeGbMax = 1024;
inline constexpr int32_t IdleTimeoutMin = 1;
inline constexpr int32_t IdleTimeoutMax = 240;

SystemValidationError fieldError(const std::string& field, const std::string& message);

// What a new system is made of, as the request gives it.
struct NewSystem {
  std::string name;
  int32_t diskSizeGb = 0;
  int32_t idleTimeout = 0;
  std::string instanceTypeId;
  std::string imageId;
  std::vector<dao::TagDataProto> tags;
  std::string storageSystemId;  // empty: no storage system linked
};

// `owner` carries his instance-type limits.
Result<SystemErrors> ValidateNewSystem(const dao::Daos& daos, const NewSystem& request,
                                       const dao::UserDO& owner);
Result<SystemErrors> ValidateSystemStart(const dao::SystemDao& systems, const std::string& id);
Result<SystemErrors> ValidateSystemScale(const dao::Daos& daos, const dao::UserDO& user,
                                         const std::string& systemId,
                                         const std::string& instanceTypeId);
std::optional<SystemValidationError> ValidateIdleTimeout(int32_t idleTimeout);

// Steps, exposed for their own tests.
std::optional<SystemValidationError> validateNameRegex(const std::string& name);
std::optional<SystemValidationError> validateNameUniqueness(int64_t count, const std::string& name);
Result<std::optional<SystemValidationError>> validateRequiredTagsSet(
    const dao::TagDao& tags, const std::vector<dao::TagDataProto>& given);
// A tag value must not reach the machine's templates as something they would expand or as a
// line break: control characters and "${" are refused.
std::optional<SystemValidationError> validateTagValues(const std::vector<dao::TagDataProto>& given);
bool isTagPresent(const dao::TagDO& tag, const std::vector<dao::TagDataProto>& given);
bool isInstanceTypePresent(const std::vector<dao::InstanceTypeDO>& types, const std::string& id);

}  // namespace corvik::validations
