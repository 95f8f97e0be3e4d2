/*
 * Implements the two catalogue-entry checks. Each reads the cloud's non-deleted rows through its
 * DAO and appends field errors through a shared builder, logging each one as it is added. The
 * image check reads before any field test, so a read failure is its only early exit. The
 * instance-type check tests update version and entity id first and drops those errors if the later
 * read fails.
 */
#include "services/v_internal/catalogue_checks.h"

#include <fmt/format.h>

#include "internal/corvik_logs/log.h"

namespace corvik::services::v_internal {

namespace {

// Builds one error of either proto type E; both error types provide set_field and set_message.
template <typename E>
E fieldError(const std::string& field, const std::string& message) {
  E e;
  e.set_field(field);
  e.set_message(message);
  return e;
}

// Logged under a field named like the error's own field.
template <typename E>
void addLogged(std::vector<E>& errors, const std::string& field, const std::string& message) {
  log::error().str(field, message).msg("Validation failed");
  errors.push_back(fieldError<E>(field, message));
}

// The first non-deleted row of the cloud that bears the entry's label under another entity id.
template <typename E, typename Row>
void checkLabelFree(std::vector<E>& errors, const std::vector<Row>& rows, const std::string& text,
                    const std::string& entityId) {
  // Stops at the first clash, so at most one label error is added however many rows share the
  // text; a row carrying the entry's own entity id never counts, so re-submitting an existing
  // entry is not a clash.
  for (const Row& row : rows) {
    if (row.Text == text && row.EntityId != entityId) {
      log::error().msg(fmt::format("Label {} already taken", text));
      errors.push_back(fieldError<E>("text", "Label already taken"));
      return;
    }
  }
}

bool knownProduct(const std::string& product) {
  for (const char* p : kKnownProducts) {
    if (product == p) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<ImageValidationError>> validateNewImage(const dao::ImageDao& images,
                                                           const dao::UpdateImageJSON& entry,
                                                           const std::string& cloud) {
  auto present = images.ListAllForCloud(false, cloud);
  if (!present.ok()) return present.error();
  std::vector<ImageValidationError> errors;
  checkLabelFree(errors, *present, entry.Text, entry.EntityId);
  if (!knownProduct(entry.Product)) {
    addLogged(errors, "product", fmt::format("Product '{}' is unknown.", entry.Product));
  }
  // Zero is taken as unset, so any update version from 1 up passes.
  if (entry.UpdateVersion == 0) addLogged(errors, "updateVersion", "updateVersion must be set.");
  if (entry.EntityId.empty()) addLogged(errors, "entityId", "entityId must be set.");
  return errors;
}

Result<std::vector<InstanceTypeValidationError>> validateNewInstanceType(
    const dao::InstanceTypeDao& types, const dao::UpdateInstanceTypeJSON& entry,
    const std::string& cloud) {
  std::vector<InstanceTypeValidationError> errors;
  if (entry.UpdateVersion == 0) addLogged(errors, "updateVersion", "updateVersion must be set.");
  if (entry.EntityId.empty()) addLogged(errors, "entityId", "entityId must be set.");
  auto present = types.ListAllForCloud(false, cloud);
  // Returning here discards the update-version and entity-id errors already collected.
  if (!present.ok()) return present.error();
  checkLabelFree(errors, *present, entry.Text, entry.EntityId);
  if (entry.Text.empty()) {
    log::error().msg("Label must be set");
    errors.push_back(fieldError<InstanceTypeValidationError>("text", "Label must be set"));
  }
  // Zero is allowed; this error's field key is "default-limit".
  if (entry.DefaultLimit < 0) {
    log::error().msg(fmt::format("Default limit {} must be non-negative", entry.DefaultLimit));
    errors.push_back(fieldError<InstanceTypeValidationError>("default-limit",
                                                             "Default limit must be non-negative"));
  }
  return errors;
}

}  // namespace corvik::services::v_internal
