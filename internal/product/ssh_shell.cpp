/*
 * Runs a remote command with the configured ssh or scp program and returns its combined output.
 */
#include "internal/product/ssh_shell.h"

#include "internal/utils/exec.h"

namespace corvik::product {

Result<std::string> ExecRemoteShell::run(const RemoteRun& r, std::string* output) {
  // Any program name other than "ssh" or "scp" is run exactly as given.
  const std::string& program = r.program == "scp" ? scp_ : r.program == "ssh" ? ssh_ : r.program;
  auto res = utils::runCombined(program, r.args, "", r.timeout, output);
  if (!res.ok()) return res.error();
  if (output) *output = res->output;
  return res->output;
}

}  // namespace corvik::product
