#pragma once
// Field checks of what administrators add to the catalogue: the image and instance-type entries
// of an update plan, an edit of an instance type and a new tag. An empty list means valid; a
// failed read ends the check, drops the list and is returned.

#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "internal/db/dao/image.h"
#include "internal/db/dao/instance_type.h"
#include "internal/db/dao/system.h"
#include "internal/db/dao/update_plan.h"
#include "internal/db/database.h"
#include "v_internal/image_service.pb.h"
#include "v_internal/instance_type_service.pb.h"
#include "v_internal/tags_service.pb.h"

namespace corvik::validations {

using ImageValidationError = ::api::brisel::corvik::internal::ImageValidationError;
using InstanceTypeValidationError = ::api::brisel::corvik::internal::InstanceTypeValidationError;
using TagValidationError = ::api::brisel::corvik::internal::TagValidationError;

// The products the service can run, with the labels the forms show, in the order they show them.
struct KnownProduct {
  const char* id;
  const char* label;
};
inline constexpr KnownProduct kKnownProducts[] = {
    {dao::ProductZUL, "Zulcraft"},
    {dao::ProductBRISEL3, "Brisel-3"},
    {dao::ProductBRISELStorage, "Brisel Storage"},
};

// The product ids the service can run.
inline const std::vector<std::string>& KnownProducts() {
  static const std::vector<std::string> products = [] {
    std::vector<std::string> ids;
    for (const auto& p : kKnownProducts) ids.emplace_back(p.id);
    return ids;
  }();
  return products;
}

Result<std::vector<ImageValidationError>> ValidateNewImage(const dao::ImageDao& images,
                                                           const dao::UpdateImageJSON& entry,
                                                           const std::string& cloud);
Result<std::vector<InstanceTypeValidationError>> ValidateNewInstanceType(
    const dao::InstanceTypeDao& types, const dao::UpdateInstanceTypeJSON& entry,
    const std::string& cloud);
Result<std::vector<InstanceTypeValidationError>> ValidateInstanceTypeUpdate(
    const dao::InstanceTypeDao& types, const dao::UpdateInstanceTypeRequest& request);
Result<std::vector<TagValidationError>> ValidateNewTag(db::Database& db, const std::string& label);

bool productSupported(const std::string& product);

}  // namespace corvik::validations
