#pragma once
// The Terraform templates on disk and their initialisation at start-up.

#include <string>

#include "internal/corvik_errors/result.h"

namespace corvik::terraform {

// Where the template tree "templates" is written, relative to the working directory.
inline constexpr const char* kTerraformAssetsDir = "assets/terraform_assets";

// Writes the embedded tree "templates" under assets/terraform_assets; logs "Cannot restore tf
// assets" on failure.
Status restoreTemplatesFromAssets();

struct InitOptions {
  std::string program;       // the terraform executable
  std::string sshPublicKey;  // key files the machines are provisioned with
  std::string sshPrivateKey;
  bool awsEnabled = false;
  bool azureEnabled = false;
};

// Checks that both key files exist, then runs `program init` (no time limit) in the template
// directories of the enabled clouds and always in zul, brisel-3, storage and proxy. Stops at the
// first failure.
Status init(const InitOptions& options);

}  // namespace corvik::terraform
