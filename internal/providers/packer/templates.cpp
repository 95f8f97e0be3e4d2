#include "internal/providers/packer/templates.h"

#include "assets/file_sets.h"
#include "internal/corvik_logs/log.h"

namespace corvik::packer {

Status restoreTemplatesFromAssets() {
  Status st = assets::packerAssets().restoreAssets(kPackerAssetsDir, "templates");
  if (!st.ok()) log::error().err(st.error()).msg("Cannot restore packer assets");
  return st;
}

}  // namespace corvik::packer
