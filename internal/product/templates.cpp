/*
 * Restores a product asset from the Zul file set of the assets library.
 */
#include "internal/product/templates.h"

#include "assets/file_sets.h"

namespace corvik::product {

Status restoreAssets(const std::string& dir, const std::string& name) {
  return assets::zulAssets().restoreAssets(dir, name);
}

}  // namespace corvik::product
