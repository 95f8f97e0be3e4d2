#include "internal/validations/system.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/db/sql.h"

namespace corvik::validations {

namespace {

bool nameCharAllowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

Result<int64_t> countLiveSystemsNamed(db::Database& db, const std::string& name) {
  std::vector<int64_t> counts;
  Status st =
      db::select(db, counts, "SELECT COUNT(id) FROM systems WHERE name = $1 AND status != $2",
                 {name, dao::SystemStatusTerminated});
  if (!st.ok()) return st.error();
  return counts.empty() ? 0 : counts.front();
}

}  // namespace

SystemValidationError fieldError(const std::string& field, const std::string& message) {
  SystemValidationError e;
  e.set_field(field);
  e.set_message(message);
  return e;
}

std::optional<SystemValidationError> validateNameRegex(const std::string& name) {
  if (!name.empty() && std::all_of(name.begin(), name.end(), nameCharAllowed)) return std::nullopt;
  return fieldError("name",
                    "System name must contain only lowercase alphanumeric characters, numbers and "
                    "hyphens");
}

std::optional<SystemValidationError> validateNameUniqueness(int64_t count,
                                                            const std::string& name) {
  if (count < 1) return std::nullopt;
  return fieldError("name", fmt::format("System Name {} already taken.", name));
}

bool isTagPresent(const dao::TagDO& tag, const std::vector<dao::TagDataProto>& given) {
  return std::any_of(given.begin(), given.end(), [&](const dao::TagDataProto& t) {
    return t.tag_id() == tag.Id && !t.value().empty();
  });
}

Result<std::optional<SystemValidationError>> validateRequiredTagsSet(
    const dao::TagDao& tags, const std::vector<dao::TagDataProto>& given) {
  auto required = tags.ListAllRequired();
  if (!required.ok()) return required.error();
  std::vector<std::string> missing;
  for (const auto& tag : *required) {
    if (!isTagPresent(tag, given)) missing.push_back(tag.Label);
  }
  if (missing.empty()) return std::optional<SystemValidationError>();
  return std::optional<SystemValidationError>(
      fieldError("tags", fmt::format("{} {} must be set", missing.size() == 1 ? "Tag" : "Tags",
                                     fmt::join(missing, " "))));
}

std::optional<SystemValidationError> validateTagValues(
    const std::vector<dao::TagDataProto>& given) {
  for (const auto& t : given) {
    const std::string& v = t.value();
    bool control = std::any_of(v.begin(), v.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
    if (control || v.find("${") != std::string::npos) {
      return fieldError("tags", "Tag values cannot contain control characters or \"${\"");
    }
  }
  return std::nullopt;
}

bool isInstanceTypePresent(const std::vector<dao::InstanceTypeDO>& types, const std::string& id) {
  return std::any_of(types.begin(), types.end(),
                     [&](const dao::InstanceTypeDO& t) { return t.Id == id; });
}

std::optional<SystemValidationError> ValidateIdleTimeout(int32_t idleTimeout) {
  if (idleTimeout == dao::IdleTimeoutDisabledInterval ||
      (idleTimeout >= IdleTimeoutMin && idleTimeout <= IdleTimeoutMax)) {
    return std::nullopt;
  }
  return fieldError("idle_timeout_interval",
                    fmt::format("Idle timeout must be in interval {} <= idle_timeout_interval <= "
                                "{} or equal to {}.",
                                IdleTimeoutMin, IdleTimeoutMax, dao::IdleTimeoutDisabledInterval));
}

Result<SystemErrors> ValidateNewSystem(const dao::Daos& daos, const NewSystem& request,
                                       const dao::UserDO& owner) {
  auto count = countLiveSystemsNamed(daos.system.db(), request.name);
  if (!count.ok()) return count.error();

  SystemErrors errors;
  auto add = [&](std::optional<SystemValidationError> e) {
    if (e) errors.push_back(std::move(*e));
  };
  add(validateNameRegex(request.name));
  if (request.name.size() > static_cast<size_t>(MaxNameLength)) {
    add(fieldError("name",
                   fmt::format("System name cannot be longer than {} characters", MaxNameLength)));
  }
  add(validateNameUniqueness(*count, request.name));
  if (request.diskSizeGb < DiskSizeGbMin || request.diskSizeGb > DiskSizeGbMax) {
    add(fieldError("disk_size_gb",
                   fmt::format("Disk size must be in interval {} <= disk_size_gb <= {}.",
                               DiskSizeGbMin, DiskSizeGbMax)));
  }
  add(ValidateIdleTimeout(request.idleTimeout));
  auto tagsSet = validateRequiredTagsSet(daos.tag, request.tags);
  if (!tagsSet.ok()) return tagsSet.error();
  add(std::move(*tagsSet));
  add(validateTagValues(request.tags));
  if (!owner.InstanceTypeAvailable(request.instanceTypeId)) {
    add(fieldError("system-type", "Selected System Type is not available"));
  }

  auto instanceType = daos.instanceType.FindById(request.instanceTypeId);
  if (!instanceType.ok()) return instanceType.error();
  auto image = daos.image.FindById(request.imageId);
  if (!image.ok()) return image.error();
  if (!image->has_value())
    return fail(fmt::format("cannot find image with id {}", request.imageId));
  const dao::ImageDO& img = **image;

  if (img.Status != dao::ImageStatusAvailable) {
    add(fieldError("Version", "Selected Version is not available"));
  }
  if (img.Cloud != instanceType->Cloud) {
    add(fieldError("image", "Image and Instance Type must be from the same cloud."));
  }
  if (img.Product == dao::ProductBRISELStorage && owner.Role != dao::UserRoleAdmin) {
    add(fieldError("image", "Only administrators can create new Storage systems."));
  }

  // A link to anything but a started storage system of the same cloud would leave the new system
  // pointing at a machine it cannot use.
  if (!request.storageSystemId.empty()) {
    auto storage = daos.system.GetAvailableStorageSystems(img.Cloud);
    if (!storage.ok()) return storage.error();
    bool offered = std::any_of(storage->begin(), storage->end(), [&](const dao::SystemDO& s) {
      return s.Id == request.storageSystemId;
    });
    if (!offered) add(fieldError("storage_system_id", "Selected Storage System is not available"));
  }
  return errors;
}

Result<SystemErrors> ValidateSystemStart(const dao::SystemDao& systems, const std::string& id) {
  auto system = systems.FindById(id);
  if (!system.ok()) return system.error();
  return SystemErrors{};
}

Result<SystemErrors> ValidateSystemScale(const dao::Daos& daos, const dao::UserDO& user,
                                         const std::string& systemId,
                                         const std::string& instanceTypeId) {
  auto found = daos.system.FindById(systemId);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return fail(fmt::format("cannot find system with id {}", systemId));
  const dao::SystemDO& system = **found;
  auto target = daos.instanceType.FindById(instanceTypeId);
  if (!target.ok()) return target.error();

  SystemErrors errors;
  const char* field = "instanceTypeId";
  if (target->Cloud != system.Cloud) {
    errors.push_back(fieldError(field, "Instance type must be from the same cloud as the system"));
  }
  if (system.Status == dao::SystemStatusStarted) {
    if (target->GPU != system.GPU) {
      errors.push_back(
          fieldError(field, "Cannot scale between CPU/GPU types when system is started"));
    }
    if (system.Cloud != "azure") {
      errors.push_back(fieldError(field, "Trying to scale system which is not stopped"));
    }
  }
  auto available = user.GetAvailableInstanceTypesForScaling(daos.instanceType, system);
  if (!available.ok()) return available.error();
  if (!isInstanceTypePresent(*available, instanceTypeId)) {
    errors.push_back(fieldError(
        field,
        "Provided Instance Type is not available. You might be out of quota for this instance "
        "type, or there might be not enough available Compute Units."));
  }
  return errors;
}

}  // namespace corvik::validations
