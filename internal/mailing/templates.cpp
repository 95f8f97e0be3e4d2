/*
 * Writes the embedded "mailing" asset set under kMailingAssetsDir, logging any failure before
 * returning it.
 */
#include "internal/mailing/templates.h"

#include "assets/file_sets.h"
#include "internal/corvik_logs/log.h"

namespace corvik::mailing {

Status restoreAssets() {
  Status st = assets::mailingAssets().restoreAssets(kMailingAssetsDir, "mailing");
  if (!st.ok()) log::error().err(st.error()).msg("Cannot restore mailing assets");
  return st;
}

}  // namespace corvik::mailing
