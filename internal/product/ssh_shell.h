#pragma once
// Runs `ssh` and `scp` against a system's machine, with the arguments cloud/ssh.h builds.

#include <chrono>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::product {

struct RemoteRun {
  std::string program;  // "ssh" or "scp"
  std::vector<std::string> args;
  std::chrono::nanoseconds timeout{0};
};

// The seam between the product operations and the OpenSSH programs.
class RemoteShell {
 public:
  virtual ~RemoteShell() = default;
  // The combined output of the run; `output` gets what was written also when the run fails.
  virtual Result<std::string> run(const RemoteRun& r, std::string* output) = 0;
};

// The real programs, found on PATH unless given as paths.
class ExecRemoteShell final : public RemoteShell {
 public:
  explicit ExecRemoteShell(std::string sshProgram = "ssh", std::string scpProgram = "scp")
      : ssh_(std::move(sshProgram)), scp_(std::move(scpProgram)) {}
  Result<std::string> run(const RemoteRun& r, std::string* output) override;

 private:
  std::string ssh_, scp_;
};

}  // namespace corvik::product
