#pragma once
// Running external programs (Terraform, Packer, ssh, scp, pg_dump). Both runners share one spawn
// mechanism: no shell, the given working directory, the service's environment, a clean signal mask
// and default signal actions in the child, no inherited descriptors beyond the three standard ones,
// and a process group of its own that is killed whole on the deadline or an interrupt action, so a
// grandchild holding the pipes cannot hang the run.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::utils {

// Size of the output file's write buffer; small so the file follows the program closely.
inline constexpr size_t kLogsOutputBufferSize = 50;
// Lines longer than this are mirrored in pieces of this size.
inline constexpr size_t kMaxLineLength = 64 * 1024;

struct ExecOperation {
  std::string logsIdKey;    // log field that marks every line of the run, e.g. "systemId"
  std::string logsIdValue;  // its value
  std::string logsOutDir;   // directory of the run's output file
  std::string logsOutFileName;
  std::chrono::nanoseconds timeout{0};  // deadline counted from the start
  std::string workingDir;
  std::string commandName;  // a path, or a name looked up on PATH
  std::vector<std::string> arguments;
  // When set, an interrupt ends the program at once and then runs this action.
  std::function<void()> onInterrupted;
};

// Runs the program, mirroring each line of standard output ("out: ") and standard error ("err: ")
// into the log (info level, with the run's id field) and into the output file (mode 0600: it holds
// the programs' raw output). Returns once the program ended and both streams are written. The
// result, first match wins: the deadline failure (ErrorCode::kTimeout); an interrupted run
// (isInterrupted()); the program's failure ("exit status N"); success.
Status execWithLiveLogs(const ExecOperation& op);

// The failure of a run during which the interrupt signal arrived; text "interrupted".
Error interruptedError();
bool isInterrupted(const Error& e);

// Variables given to the child only, over the service's own environment (a secret such as a
// database password travels this way, never on a command line).
using ChildEnv = std::vector<std::pair<std::string, std::string>>;

struct CombinedResult {
  std::string output;  // standard output and standard error, interleaved as written
  int exitStatus = 0;
};

// Runs a program to its end and collects both streams into one buffer. Fails when it cannot start,
// passes the time limit (timeout 0: none) or ends with a non-zero status; the output read so far is
// then in `output` when given.
Result<CombinedResult> runCombined(const std::string& command, const std::vector<std::string>& args,
                                   const std::string& workingDir, std::chrono::nanoseconds timeout,
                                   std::string* output = nullptr, const ChildEnv& env = {});

}  // namespace corvik::utils
