#pragma once

#include <string>

#include "internal/corvik_errors/result.h"

namespace corvik::product {

// Where start-up writes the product configuration template.
inline constexpr const char* kZulAssetsDir = "assets/product_assets/zul";
inline constexpr const char* kZulConfigTemplate = "zul-config.toml";

// Writes the member `name` of the product file set (a file, or a tree) into `dir`.
Status restoreAssets(const std::string& dir, const std::string& name);

}  // namespace corvik::product
