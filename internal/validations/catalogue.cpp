#include "internal/validations/catalogue.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/tag.h"
#include "internal/db/sql.h"

namespace corvik::validations {

namespace {

template <typename E>
E fieldError(const std::string& field, const std::string& message) {
  E e;
  e.set_field(field);
  e.set_message(message);
  return e;
}

// A field error of an update-plan entry, logged under the field's own name.
template <typename E>
E loggedFieldError(const std::string& field, const std::string& message) {
  log::error().str(field, message).msg("Validation failed");
  return fieldError<E>(field, message);
}

template <typename E>
E labelTaken(const std::string& text) {
  log::error().msgf("Label {} already taken", text);
  return fieldError<E>("text", "Label already taken");
}

// The first live row of the cloud with this text and another entity id is a conflict; the entry
// itself (same entity id) is not.
template <typename Row>
bool labelTakenByOther(const std::vector<Row>& rows, const std::string& text,
                       const std::string& entityId) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const Row& r) { return r.Text == text && r.EntityId != entityId; });
}

void appendInstanceTypeFields(std::vector<InstanceTypeValidationError>& errors,
                              const std::string& text, int32_t defaultLimit) {
  if (text.empty()) {
    log::error().msg("Label must be set");
    errors.push_back(fieldError<InstanceTypeValidationError>("text", "Label must be set"));
  }
  if (defaultLimit < 0) {
    log::error().msgf("Default limit {} must be non-negative", defaultLimit);
    errors.push_back(fieldError<InstanceTypeValidationError>("default-limit",
                                                             "Default limit must be non-negative"));
  }
}

template <typename E>
void appendUpdateFields(std::vector<E>& errors, int32_t updateVersion,
                        const std::string& entityId) {
  if (updateVersion == 0) {
    errors.push_back(
        loggedFieldError<E>("updateVersion", fmt::format("{} must be set.", "updateVersion")));
  }
  if (entityId.empty()) {
    errors.push_back(loggedFieldError<E>("entityId", fmt::format("{} must be set.", "entityId")));
  }
}

}  // namespace

bool productSupported(const std::string& product) {
  const auto& known = KnownProducts();
  return std::find(known.begin(), known.end(), product) != known.end();
}

Result<std::vector<ImageValidationError>> ValidateNewImage(const dao::ImageDao& images,
                                                           const dao::UpdateImageJSON& entry,
                                                           const std::string& cloud) {
  auto rows = images.ListAllForCloud(false, cloud);
  if (!rows.ok()) return rows.error();
  std::vector<ImageValidationError> errors;
  if (labelTakenByOther(*rows, entry.Text, entry.EntityId)) {
    errors.push_back(labelTaken<ImageValidationError>(entry.Text));
  }
  if (!productSupported(entry.Product)) {
    errors.push_back(loggedFieldError<ImageValidationError>(
        "product", fmt::format("Product '{}' is unknown.", entry.Product)));
  }
  appendUpdateFields(errors, entry.UpdateVersion, entry.EntityId);
  return errors;
}

Result<std::vector<InstanceTypeValidationError>> ValidateNewInstanceType(
    const dao::InstanceTypeDao& types, const dao::UpdateInstanceTypeJSON& entry,
    const std::string& cloud) {
  std::vector<InstanceTypeValidationError> errors;
  appendUpdateFields(errors, entry.UpdateVersion, entry.EntityId);
  auto rows = types.ListAllForCloud(false, cloud);
  if (!rows.ok()) return rows.error();
  if (labelTakenByOther(*rows, entry.Text, entry.EntityId)) {
    errors.push_back(labelTaken<InstanceTypeValidationError>(entry.Text));
  }
  appendInstanceTypeFields(errors, entry.Text, entry.DefaultLimit);
  return errors;
}

Result<std::vector<InstanceTypeValidationError>> ValidateInstanceTypeUpdate(
    const dao::InstanceTypeDao& types, const dao::UpdateInstanceTypeRequest& request) {
  auto edited = types.FindById(request.id());
  if (!edited.ok()) return edited.error();
  auto rows = types.ListAllForCloud(false, edited->Cloud);
  if (!rows.ok()) return rows.error();
  std::vector<InstanceTypeValidationError> errors;
  bool taken = std::any_of(rows->begin(), rows->end(), [&](const dao::InstanceTypeDO& t) {
    return t.Text == request.text() && t.Id != request.id();
  });
  if (taken) {
    log::error().str("instanceTypeId", request.id()).msgf("Label {} already taken", request.text());
    errors.push_back(fieldError<InstanceTypeValidationError>("text", "Label already taken"));
  }
  appendInstanceTypeFields(errors, request.text(), request.default_limit());
  return errors;
}

Result<std::vector<TagValidationError>> ValidateNewTag(db::Database& db, const std::string& label) {
  std::vector<int64_t> counts;
  Status st = db::select(db, counts, "SELECT COUNT(id) FROM tags WHERE label = $1 AND status != $2",
                         {label, dao::TagStatusDeleted});
  if (!st.ok()) return st.error();
  std::vector<TagValidationError> errors;
  if (!counts.empty() && counts.front() >= 1) {
    errors.push_back(
        fieldError<TagValidationError>("label", fmt::format("Label {} already taken.", label)));
  }
  return errors;
}

}  // namespace corvik::validations
