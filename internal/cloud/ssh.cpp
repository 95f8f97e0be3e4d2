/*
 * Builds the ssh and scp argument lists for a system's machine and waits until its login works.
 * machineAccess gathers the key file, cloud login user, address and host-key options, and the
 * builders splice them in a fixed order. sshArguments fetches the access itself and adds quiet
 * mode. The known-hosts directory is prepared before any run, because ssh writes the key it
 * accepts on first contact into that file.
 */
#include "internal/cloud/ssh.h"

#include <filesystem>
#include <thread>

#include "internal/corvik_logs/log.h"
#include "internal/providers/cloud.h"
#include "internal/utils/exec.h"
#include "internal/utils/fs.h"

namespace corvik::cloud {

std::vector<std::string> hostKeyOptions(const std::string& knownHostsFile) {
  // Quoted: ssh splits an unquoted UserKnownHostsFile value at white space into several files.
  return {"-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=accept-new",
          "-o", "UserKnownHostsFile=\"" + knownHostsFile + "\"",
          "-o", "GlobalKnownHostsFile=/dev/null"};
}

Result<std::vector<std::string>> systemHostKeyOptions(const dao::SystemDO& system) {
  auto file = system.KnownHostsFile();
  if (!file.ok()) return file.error();
  // The parent directory of the known-hosts file, prepared before ssh ever writes the first
  // accepted key into it.
  std::string dir = std::filesystem::path(*file).parent_path().string();
  // The directory also takes the product's configuration copies, secrets included.
  if (Status made = utils::createPrivateDir(dir); !made.ok()) {
    system.LogError().err(made.error()).msg("Cannot prepare the known hosts file");
    return made.error();
  }
  return hostKeyOptions(*file);
}

Result<MachineAccess> machineAccess(const dao::SystemDO& system,
                                    const dao::SystemSettings& settings) {
  auto key = system.ReadOnlyPrivateKeyFile(settings);
  if (!key.ok()) return key.error();
  auto user = providers::VmUsername(system.Cloud);
  if (!user.ok()) return user.error();
  auto hostKeys = systemHostKeyOptions(system);
  if (!hostKeys.ok()) return hostKeys.error();
  // A system without an IP address gets an empty address, so target() then reads "user@" with
  // nothing after it.
  return MachineAccess{*key, *user, system.IpAddress.value_or(""), *hostKeys};
}

std::vector<std::string> scpArguments(const MachineAccess& access, const std::string& source,
                                      const std::string& target) {
  std::vector<std::string> args{"-i", access.keyFile};
  args.insert(args.end(), access.hostKeyOptions.begin(), access.hostKeyOptions.end());
  args.push_back(source);
  args.push_back(target);
  return args;
}

std::vector<std::string> sshCommandArguments(const MachineAccess& access,
                                             const std::string& remoteCommand) {
  std::vector<std::string> args{"-i", access.keyFile};
  args.insert(args.end(), access.hostKeyOptions.begin(), access.hostKeyOptions.end());
  args.push_back(access.target());
  args.push_back(remoteCommand);
  return args;
}

// Repeats the MachineAccess fetch itself and adds -q before the target; sshCommandArguments has no
// quiet flag.
Result<std::vector<std::string>> sshArguments(const dao::SystemDO& system,
                                              const dao::SystemSettings& settings,
                                              const std::string& remoteCommand) {
  auto access = machineAccess(system, settings);
  if (!access.ok()) return access.error();
  std::vector<std::string> args{"-i", access->keyFile};
  args.insert(args.end(), access->hostKeyOptions.begin(), access->hostKeyOptions.end());
  args.push_back("-q");
  args.push_back(access->target());
  args.push_back(remoteCommand);
  return args;
}

Status WaitForSshReady(const dao::SystemDO& system, const dao::SystemSettings& settings,
                       const SshOptions& options) {
  auto args = sshArguments(system, settings, "exit");
  if (!args.ok()) return args.error();
  std::string line = "ssh";
  for (const auto& a : *args) line += " " + a;
  system.LogDebugMsg(line);

  // Returned as is when attempts is zero or negative, since the loop then never runs.
  Error last("no SSH attempt was made");
  std::string lastOutput;
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    std::string output;
    // Each run gets a zero timeout, so how long one attempt may take rests on runCombined and ssh.
    auto run =
        utils::runCombined(options.sshProgram, *args, "", std::chrono::nanoseconds{0}, &output);
    if (run.ok()) return {};
    last = run.error();
    lastOutput = std::move(output);
    // The pause follows every failed attempt, the last one included: with 3 attempts and a 5 s
    // delay, a dead machine costs three runs plus 15 s of sleep.
    std::this_thread::sleep_for(options.retryDelay);
    system.LogInfoMsg("SSH not yet ready");
  }
  // Only the last attempt's error and output are reported.
  system.LogError().err(last).str("output", lastOutput).msg("Cannot connect to SSH");
  return last;
}

}  // namespace corvik::cloud
