#pragma once

#include "internal/corvik_errors/result.h"

namespace corvik::mailing {

inline constexpr const char* kMailingAssetsDir = "assets/mailing_assets";

// Writes the embedded tree "mailing" (templates and images) under assets/mailing_assets; logs the
// failure at error level.
Status restoreAssets();

}  // namespace corvik::mailing
