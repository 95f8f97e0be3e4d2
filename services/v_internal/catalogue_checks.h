#pragma once
// The update service's own checks of the image and instance-type entries of a catalogue update
// plan, judged against the non-deleted catalogue of the entry's cloud. Each gives the field
// errors in a fixed order (empty: the entry is valid) or the failure of a catalogue read.

#include <string>
#include <vector>

#include "internal/db/dao/image.h"
#include "internal/db/dao/instance_type.h"
#include "internal/db/dao/update_plan.h"
#include "v_internal/image_service.pb.h"
#include "v_internal/instance_type_service.pb.h"

namespace corvik::services::v_internal {

using ImageValidationError = ::api::brisel::corvik::internal::ImageValidationError;
using InstanceTypeValidationError = ::api::brisel::corvik::internal::InstanceTypeValidationError;

// The products the catalogue knows; compared exactly.
inline constexpr const char* kKnownProducts[] = {"zul", "brisel-3", "storage"};

// Label taken by another image of the cloud, unknown product, update version 0, empty entity id.
Result<std::vector<ImageValidationError>> validateNewImage(const dao::ImageDao& images,
                                                           const dao::UpdateImageJSON& entry,
                                                           const std::string& cloud);

// Update version 0, empty entity id, label taken by another type of the cloud, empty label,
// negative default limit.
Result<std::vector<InstanceTypeValidationError>> validateNewInstanceType(
    const dao::InstanceTypeDao& types, const dao::UpdateInstanceTypeJSON& entry,
    const std::string& cloud);

}  // namespace corvik::services::v_internal
