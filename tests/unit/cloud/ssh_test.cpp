/*
 * Drives WaitForSshReady, machineAccess and the ssh and scp argument builders against a bash
 * script placed first on PATH. The script appends each argument list to a calls file, refuses
 * connections until the attempt named in ready_at, and checks host keys against the known-hosts
 * file it is given. The fixture moves into a temporary working directory whose name holds a space,
 * so each system's tmp/systems/<id> files land there. TearDown restores PATH, FAKE_SSH_DIR and the
 * working directory. Tests steer the script through files written with put and read its calls back
 * with calls(). The last test runs the real OpenSSH client with -G to confirm it parses the same
 * options.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/cloud/ssh.h"
#include "internal/utils/exec.h"
#include "tests/support/test_env.h"
#include "tests/support/files.h"

namespace corvik::cloud {
namespace {

namespace fs = std::filesystem;

// A stand-in `ssh` on the search path. It logs its arguments, refuses until the attempt named
// in ready_at, and checks host keys as ssh does with StrictHostKeyChecking=accept-new against
// the file UserKnownHostsFile names: the key a host presents is in hostkey-<host>; an unknown
// host's key is recorded, a recorded one that differs fails the connection.
constexpr const char* kFakeSsh = R"SH(#!/bin/bash
echo "$@" >> "$FAKE_SSH_DIR/calls"
n=$(wc -l < "$FAKE_SSH_DIR/calls")
known=""; target=""
for a in "$@"; do
  case "$a" in
    UserKnownHostsFile=*) known="${a#UserKnownHostsFile=}"; known="${known#\"}"; known="${known%\"}";;
    *@*) target="$a";;
  esac
done
host="${target#*@}"
if [ -z "$host" ]; then echo "ssh: Could not resolve hostname : Name or service not known" >&2; exit 255; fi
if [ -f "$FAKE_SSH_DIR/hostkey-$host" ]; then
  presented=$(cat "$FAKE_SSH_DIR/hostkey-$host")
  recorded=$(awk -v h="$host" '$1==h {print $2}' "$known" 2>/dev/null)
  if [ -n "$recorded" ] && [ "$recorded" != "$presented" ]; then
    echo "Host key verification failed." >&2; exit 255
  fi
  [ -z "$recorded" ] && echo "$host $presented" >> "$known"
fi
if [ "$n" -lt "$(cat "$FAKE_SSH_DIR/ready_at" 2>/dev/null || echo 1)" ]; then
  echo "ssh: connect to host $host port 22: Connection refused (attempt $n)" >&2; exit 255
fi
echo "ssh ok"
)SH";

using corvik::testing::readFile;

class SshTest : public ::testing::Test {
 protected:
  // The working directory is changed before any test runs because the per-system known-hosts path,
  // and the knownHosts helper, are both relative to work_.
  void SetUp() override {
    oldCwd_ = fs::current_path();
    // A space in the path: the known-hosts option must keep it one file.
    work_ = tmp_.path() / "work dir";
    fs::create_directories(work_);
    fs::current_path(work_);
    fake_ = tmp_.path() / "fake";
    fs::create_directories(fake_ / "bin");
    std::ofstream(fake_ / "bin" / "ssh") << kFakeSsh;
    // owner_all gives the owner execute permission. Without it the script could not be started as
    // a program.
    fs::permissions(fake_ / "bin" / "ssh", fs::perms::owner_all);
    // A missing PATH is saved as an empty string. The saved value also lets the last test put the
    // real client back on the search path.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Prepending the script's directory makes a plain "ssh" resolve to the script before any
    // installed client.
    setenv("PATH", ((fake_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    setenv("FAKE_SSH_DIR", fake_.c_str(), 1);
    // This key path appears as the -i argument for systems of the old object version.
    settings_.sshPrivateKey = "/keys/id_rsa";
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("FAKE_SSH_DIR");
    fs::current_path(oldCwd_);
  }

  // The cloud picks the login name: "aws" gives ubuntu, "azure" gives corvik, and "gcp" is
  // refused. The old object version makes access use settings_.sshPrivateKey.
  dao::SystemDO system(const std::string& id, std::optional<std::string> address,
                       const std::string& cloud = "aws") {
    dao::SystemDO s;
    s.Id = id;
    s.Cloud = cloud;
    s.ObjectVersion = dao::SystemObjectVersionOldNoSSHKeys;
    s.IpAddress = std::move(address);
    return s;
  }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(fake_ / name) << text;
  }
  // Removing the file also restarts the script's attempt counter, because the script derives the
  // attempt number from the line count of that file. Each test therefore sees only the attempts
  // made since the previous calls().
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(fake_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(fake_ / "calls");
    return out;
  }
  static size_t count(const testing::LogCapture& c, std::string_view needle) {
    size_t n = 0;
    // The bool is added as 0 or 1, so this counts lines that contain the needle, not the number of
    // occurrences.
    for (const auto& l : c.lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string knownHosts(const std::string& id) {
    return (work_ / "tmp" / "systems" / id / "known_hosts").string();
  }

  testing::TempDir tmp_;
  fs::path oldCwd_, work_, fake_;
  std::string oldPath_;
  dao::SystemSettings settings_;
  // The never-ready test sees exactly 11 calls with these options, so 11 is the number of attempts
  // made before giving up.
  SshOptions fast_{"ssh", std::chrono::milliseconds(1), 11};
};

// With ready_at at 3, attempts 1 and 2 are refused (n < 3) and attempt 3 succeeds. That gives two
// "not yet ready" lines, one logged command line and no error.
TEST_F(SshTest, ReadyOnTheThirdAttempt) {
  put("ready_at", "3");
  auto s = system("sys-a", "10.0.0.7");
  testing::LogCapture capture;
  Status st = WaitForSshReady(s, settings_, fast_);
  ASSERT_TRUE(st.ok()) << st.error().text();
  auto made = calls();
  ASSERT_EQ(made.size(), 3u);
  // The known-hosts path is quoted because the working directory's name contains a space. Sending
  // the global file to /dev/null keeps host keys from coming from outside this system's record.
  std::string want =
      "-i /keys/id_rsa -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o "
      "UserKnownHostsFile=\"" +
      knownHosts("sys-a") + "\" -o GlobalKnownHostsFile=/dev/null -q ubuntu@10.0.0.7 exit";
  EXPECT_EQ(made[0], want);
  EXPECT_EQ(count(capture, "SSH not yet ready"), 2u);
  EXPECT_EQ(count(capture, "\"message\":\"ssh " + std::string("-i /keys/id_rsa")), 1u)
      << capture.text();
  EXPECT_EQ(count(capture, "Cannot connect to SSH"), 0u);
  // The record's directory also takes the product's configuration copies: private.
  EXPECT_EQ(fs::status(work_ / "tmp" / "systems" / "sys-a").permissions(), fs::perms::owner_all);
}

// ready_at of 100 is never reached within 11 attempts. The status carries only the exit status of
// the last attempt, while the single error line carries that attempt's stderr.
TEST_F(SshTest, NeverReadyGivesTheLastFailureAndOutputAfterEveryAttempt) {
  put("ready_at", "100");
  auto s = system("sys-b", "10.0.0.8", "azure");
  testing::LogCapture capture;
  Status st = WaitForSshReady(s, settings_, fast_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "exit status 255");
  auto made = calls();
  ASSERT_EQ(made.size(), 11u);
  // An azure system logs in as corvik.
  EXPECT_NE(made[0].find(" corvik@10.0.0.8 exit"), std::string::npos) << made[0];
  EXPECT_EQ(count(capture, "SSH not yet ready"), 11u);
  ASSERT_EQ(count(capture, "Cannot connect to SSH"), 1u);
  for (const auto& l : capture.lines()) {
    if (l.find("Cannot connect to SSH") == std::string::npos) continue;
    EXPECT_NE(l.find("\"level\":\"error\""), std::string::npos);
    EXPECT_NE(l.find("\"systemId\":\"sys-b\""), std::string::npos);
    EXPECT_NE(l.find("Connection refused (attempt 11)"), std::string::npos) << l;
  }
}

// Without an address, the target is "ubuntu@". The script cannot resolve an empty host and exits
// with 255, and every one of the 3 attempts is still made.
TEST_F(SshTest, WithoutAnAddressEveryAttemptFails) {
  auto s = system("sys-c", std::nullopt);
  Status st = WaitForSshReady(s, settings_, {"ssh", std::chrono::milliseconds(1), 3});
  ASSERT_FALSE(st.ok());
  auto made = calls();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_NE(made[0].find(" -q ubuntu@ exit"), std::string::npos) << made[0];
}

TEST_F(SshTest, AnUnknownCloudOrMissingProgramFailsAsExpected) {
  auto gcp = system("sys-d", "10.0.0.1", "gcp");
  Status st = WaitForSshReady(gcp, settings_, fast_);
  ASSERT_FALSE(st.ok());
  // The unknown cloud is refused before any program runs, so the calls file stays empty.
  EXPECT_EQ(st.error().text(), "cannot get username for system in gcp");
  EXPECT_TRUE(calls().empty());

  // A program that cannot start is a failed attempt like any other.
  auto aws = system("sys-d", "10.0.0.1");
  // The program name cannot be found, so each of the 2 attempts fails to start, and the final
  // error names the program.
  st = WaitForSshReady(aws, settings_, {"no-such-ssh-program", std::chrono::milliseconds(1), 2});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("no-such-ssh-program"), std::string::npos);
}

// Two systems share one address but keep separate known-hosts files, so a replaced machine is new
// to one system and changed for the other.
TEST_F(SshTest, HostKeysAreRecordedPerSystem) {
  auto a = system("sys-e", "10.0.0.9");
  auto b = system("sys-f", "10.0.0.9");
  put("hostkey-10.0.0.9", "key-one");
  ASSERT_TRUE(WaitForSshReady(a, settings_, fast_).ok());
  // The machine at that address is replaced: another system meets it as a new host...
  put("hostkey-10.0.0.9", "key-two");
  ASSERT_TRUE(WaitForSshReady(b, settings_, fast_).ok());
  // ...while the system that accepted the first key refuses the changed one.
  calls();
  Status st = WaitForSshReady(a, settings_, {"ssh", std::chrono::milliseconds(1), 2});
  ASSERT_FALSE(st.ok());
  // Both attempts are made, so a host-key failure is retried like any refused connection, and
  // neither known-hosts file is rewritten.
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(readFile(knownHosts("sys-e")), "10.0.0.9 key-one\n");
  EXPECT_EQ(readFile(knownHosts("sys-f")), "10.0.0.9 key-two\n");
}

TEST_F(SshTest, ScpAndRemoteCommandsUseTheSameHostKeyRecord) {
  auto s = system("sys-h", "10.0.0.11", "azure");
  // machineAccess gathers the key, user, address and known-hosts path once. scpArguments and
  // sshCommandArguments then build from it, which is why both carry the same option string.
  auto access = machineAccess(s, settings_);
  ASSERT_TRUE(access.ok());
  std::string options =
      "-o BatchMode=yes -o StrictHostKeyChecking=accept-new -o "
      "UserKnownHostsFile=\"" +
      knownHosts("sys-h") + "\" -o GlobalKnownHostsFile=/dev/null";
  // Joins with single spaces and no leading space, to match the expected command lines.
  auto joined = [](const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
  };
  // remote() prefixes the path with user@address:, which is the form scp takes for a remote
  // source.
  EXPECT_EQ(joined(scpArguments(*access, access->remote("/home/corvik/zul-config/config.toml"),
                                "tmp/clouds/sys-h/")),
            "-i /keys/id_rsa " + options +
                " corvik@10.0.0.11:/home/corvik/zul-config/config.toml tmp/clouds/sys-h/");
  EXPECT_EQ(joined(sshCommandArguments(*access, "sudo systemctl restart zul")),
            "-i /keys/id_rsa " + options + " corvik@10.0.0.11 sudo systemctl restart zul");
  // Version-2 systems use their own key file.
  s.ObjectVersion = dao::SystemObjectVersion;
  // Switching to SystemObjectVersion moves the key to data/systems/<id>/id_rsa under the working
  // directory, instead of the settings key.
  auto own = machineAccess(s, settings_);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->keyFile, (work_ / "data" / "systems" / "sys-h" / "id_rsa").string());
}

// The real OpenSSH client reads the options as meant: one known-hosts file (with a space in its
// path), no global one, no prompts, new keys accepted and changed ones refused.
TEST_F(SshTest, TheRealClientReadsTheHostKeyOptions) {
  // Restores the real PATH so the installed OpenSSH client runs instead of the script.
  setenv("PATH", oldPath_.c_str(), 1);
  auto s = system("sys-g", "10.0.0.10");
  auto args = sshArguments(s, settings_, "exit");
  ASSERT_TRUE(args.ok());
  // -G makes ssh print its resolved configuration and exit without connecting, so the address need
  // not be reachable.
  args->insert(args->begin(), "-G");
  std::string output;
  auto run = utils::runCombined("ssh", *args, "", std::chrono::seconds(10), &output);
  ASSERT_TRUE(run.ok()) << output;
  for (std::string line : std::vector<std::string>{
           "batchmode yes", "stricthostkeychecking accept-new", "globalknownhostsfile /dev/null",
           "user ubuntu", "hostname 10.0.0.10", "userknownhostsfile " + knownHosts("sys-g")}) {
    // Each expected line is wrapped in line breaks so a longer option that only starts with it
    // cannot match. The known-hosts path comes out unquoted, which shows the client read the
    // quoted path as a single file.
    EXPECT_NE(output.find("\n" + line + "\n"), std::string::npos) << line << "\n" << output;
  }
}

}  // namespace
}  // namespace corvik::cloud
