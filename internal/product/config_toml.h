#pragma once
// The Zul configuration file: its link to a storage system and the global default template.

#include <string>

#include "internal/corvik_errors/result.h"
#include "internal/db/dao/system.h"

namespace corvik::product {

// What a missing global template is created with (no line end).
inline constexpr const char* defaultConfigToml = "# This file is empty by default. #";

inline constexpr const char* kStorageAddressKey = "brisel_storage_address";
inline constexpr const char* kStorageTlsEnabledKey = "brisel_storage_tls_enabled";
inline constexpr const char* kScoringPipelineKey = "make_taffle_scoring_pipeline";

// Whether the text's storage keys differ from what `storage` calls for. A text that does not parse
// needs nothing (it is logged).
bool storageConfigNeedsUpdate(const std::string& configToml, const dao::SystemDO& storage);

// The text with the storage keys that `storage` calls for: all three set while it is started,
// else the address removed. A text that does not parse comes back unchanged.
Result<std::string> GetConfigTomlContentWithStorageParams(const std::string& configToml,
                                                          const dao::SystemDO& storage);

// The absolute path of the global template named by `settingValue` (the value of the setting
// `settingName`); a missing file is created holding defaultConfigToml.
Result<std::string> GetConfigTomlTemplatePath(const std::string& settingName,
                                              const std::string& settingValue);
Result<std::string> GetConfigTomlTemplateContent(const std::string& settingName,
                                                 const std::string& settingValue);

}  // namespace corvik::product
