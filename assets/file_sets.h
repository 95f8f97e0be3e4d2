#pragma once
// The file sets carried inside the program, one accessor each. A set is generated from the
// directory of the same name beside this header, with modes and times from <set>.manifest.

#include "internal/embedded/file_set.h"

namespace corvik::assets {

const embedded::FileSet& migrationAssets();      // migration_assets: schema scripts
const embedded::FileSet& terraformAssets();      // terraform_assets: "templates/..."
const embedded::FileSet& packerAssets();         // packer_assets: "templates/..."
const embedded::FileSet& mailingAssets();        // mailing_assets: "mailing/..."
const embedded::FileSet& zulAssets();            // product_assets: "zul-config.toml"
const embedded::FileSet& webclientAssets();      // webclient_assets: "assets/...", "dist/..."
const embedded::FileSet& pythonclientAssets();   // pythonclient_assets: "dist/*.whl"

}  // namespace corvik::assets
