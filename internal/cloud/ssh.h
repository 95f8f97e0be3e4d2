#pragma once
// SSH access to a system's machine. Every ssh and scp run against it uses the system's own
// record of accepted host keys: the key is accepted at the first contact and verified on every
// later one, so a changed key fails the connection, a key accepted for one system never vouches
// for another at the same address, and no prompt can hang a worker.

#include <chrono>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "internal/db/dao/system.h"
#include "internal/timing/timings.h"

namespace corvik::cloud {

struct SshOptions {
  std::string sshProgram = "ssh";  // looked up on the search path
  std::chrono::milliseconds retryDelay = timing::CloudTimings{}.sshRetryDelay;
  int attempts = timing::CloudTimings{}.sshAttempts;
};

// The host-key options for one known-hosts file.
std::vector<std::string> hostKeyOptions(const std::string& knownHostsFile);
// The host-key options of a system, its record's directory made private (0700).
Result<std::vector<std::string>> systemHostKeyOptions(const dao::SystemDO& system);

// What every ssh and scp run against a system's machine uses.
struct MachineAccess {
  std::string keyFile;  // the system's private key file
  std::string user;     // the cloud's login user
  std::string address;  // the connection address; empty when the system has none
  std::vector<std::string> hostKeyOptions;

  std::string target() const { return user + "@" + address; }
  std::string remote(const std::string& path) const { return target() + ":" + path; }
};
// Key file, then user, then the host-key record; the first failure is returned as it is.
Result<MachineAccess> machineAccess(const dao::SystemDO& system,
                                    const dao::SystemSettings& settings);

// scp between this machine and the system's: "-i", key, host-key options, source, target. Use
// MachineAccess::remote for the machine's side.
std::vector<std::string> scpArguments(const MachineAccess& access, const std::string& source,
                                      const std::string& target);
// ssh running one remote command: "-i", key, host-key options, user@address, command.
std::vector<std::string> sshCommandArguments(const MachineAccess& access,
                                             const std::string& remoteCommand);

// The arguments of `ssh` that log into the system's machine and run `remoteCommand`: identity
// file, host-key options, quiet mode, user@address, the command.
Result<std::vector<std::string>> sshArguments(const dao::SystemDO& system,
                                              const dao::SystemSettings& settings,
                                              const std::string& remoteCommand);

// Waits until the machine accepts an SSH login with the system's key: up to `attempts` runs of
// `ssh ... exit`, with a pause after each failed one. The last failure when none succeeds.
Status WaitForSshReady(const dao::SystemDO& system, const dao::SystemSettings& settings,
                       const SshOptions& options);

}  // namespace corvik::cloud
