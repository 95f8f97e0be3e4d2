#pragma once
// The Terraform templates on disk and their initialisation at start-up.

#include "internal/corvik_errors/result.h"

namespace corvik::terraform {

// Where the template tree "templates" is written, relative to the working directory.
inline constexpr const char* kTerraformAssetsDir = "assets/terraform_assets";

// Writes the embedded tree "templates" under assets/terraform_assets; logs "Cannot restore tf
// assets" on failure.
Status restoreTemplatesFromAssets();

// Checks that the key files of ssh.publicKey and ssh.privateKey exist, then runs `terraform init`
// (terraform.path, no time limit) in the template directories of the enabled clouds and always in
// zul, brisel-3, storage and proxy. Stops at the first failure.
Status init();

}  // namespace corvik::terraform
