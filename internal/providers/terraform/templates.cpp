/*
 * Copies the embedded Terraform templates to disk and prepares them by running the given program's
 * `init` in each template directory. `init` first stats both SSH key files, then prepares the AWS
 * and Azure directories only when those clouds are enabled, and then the product directories. Any
 * failure is logged and returned at once, so the directories after it stay unprepared. The working
 * directories lie under the tree that `restoreTemplatesFromAssets` writes.
 */
#include "internal/providers/terraform/templates.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "assets/file_sets.h"
#include "internal/corvik_logs/log.h"
#include "internal/utils/exec.h"

namespace corvik::terraform {
namespace {

// Only tests that `stat` succeeds on the path; the file is not opened. The log line is `message`
// followed by the path, such as "Cannot access ssh public key at /k.pub".
Status checkKeyFile(const std::string& path, const char* message) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Error e("stat " + path + ": " + strerror(errno));
    log::error().err(e).msg(message + path);
    return e;
  }
  return {};
}

// Strips spaces, tabs, CR and LF at both ends; empty or all-blank text gives "". Example: "  ok\n"
// gives b=2 and last=3, so substr(2, 2) is "ok".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

Status initDirs(const std::string& program, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    // For "azure/public_ip" this is assets/terraform_assets/templates/azure/public_ip.
    std::string workDir = std::string(kTerraformAssetsDir) + "/templates/" + dir;
    log::debug().msg(workDir + ": " + program + " init");
    std::string output;
    auto run =
        utils::runCombined(program, {"init"}, workDir, std::chrono::nanoseconds::zero(), &output);
    if (!run.ok()) {
      // The program's combined output is logged before the error, so the cause appears in the log.
      log::error().msg(trim(output));
      log::error().err(run.error()).msg("Cannot init terraform");
      return run.error();
    }
  }
  return {};
}

}  // namespace

Status restoreTemplatesFromAssets() {
  Status st = assets::terraformAssets().restoreAssets(kTerraformAssetsDir, "templates");
  if (!st.ok()) log::error().err(st.error()).msg("Cannot restore tf assets");
  return st;
}

Status init(const InitOptions& options) {
  // The public key is checked before the private key, and the first one missing stops init.
  if (Status st = checkKeyFile(options.sshPublicKey, "Cannot access ssh public key at ");
      !st.ok()) {
    return st;
  }
  if (Status st = checkKeyFile(options.sshPrivateKey, "Cannot access ssh private key at ");
      !st.ok()) {
    return st;
  }
  if (options.awsEnabled) {
    log::debug().msg("Initialize AWS templates");
    if (Status st = initDirs(options.program, {"aws"}); !st.ok()) return st;
  }
  if (options.azureEnabled) {
    log::debug().msg("Initialize Azure templates");
    if (Status st =
            initDirs(options.program, {"azure", "azure/aad_login_extension", "azure/public_ip"});
        !st.ok()) {
      return st;
    }
  }
  log::debug().msg("Initialize Brisel products templates");
  // The product directories are always prepared, and their result is init's result.
  return initDirs(options.program, {"zul", "brisel-3", "storage", "proxy"});
}

}  // namespace corvik::terraform
