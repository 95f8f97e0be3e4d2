#include "internal/product/ssh_shell.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/utils/exec.h"

namespace corvik::product {

Result<std::vector<std::string>> hostKeyOptions(const std::string& knownHostsFile) {
  std::filesystem::path dir = std::filesystem::path(knownHostsFile).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return std::vector<std::string>{"-o", "BatchMode=yes",
                                  "-o", "StrictHostKeyChecking=accept-new",
                                  "-o", "UserKnownHostsFile=" + knownHostsFile};
}

Result<std::string> ExecRemoteShell::run(const RemoteRun& r, std::string* output) {
  const std::string& program = r.program == "scp" ? scp_ : r.program == "ssh" ? ssh_ : r.program;
  auto res = utils::runCombined(program, r.args, "", r.timeout, output);
  if (!res.ok()) return res.error();
  if (output) *output = res->output;
  return res->output;
}

}  // namespace corvik::product
