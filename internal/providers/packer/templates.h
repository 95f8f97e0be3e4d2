#pragma once

#include "internal/corvik_errors/result.h"

namespace corvik::packer {

inline constexpr const char* kPackerAssetsDir = "assets/packer_assets";

// Writes the embedded tree "templates" under assets/packer_assets; logs "Cannot restore packer
// assets" on failure.
Status restoreTemplatesFromAssets();

}  // namespace corvik::packer
