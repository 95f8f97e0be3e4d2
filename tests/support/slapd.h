#pragma once
// A throwaway slapd for the directory tests (tests/fakes/slapd_fixture.sh: its people, groups and
// certificates), run as the test's own child on two reserved ports. Stopping it signals that child,
// not yet reaped, so the signal can never reach another process that took over its id.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/raw_client.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"

namespace corvik::testing {

class Slapd {
 public:
  // Prepares `dir` and waits until slapd accepts connections; failure() tells when it did not.
  explicit Slapd(std::filesystem::path dir)
      : dir_(std::move(dir)), port_(freePort()), tlsPort_(freePort()) {
    std::filesystem::create_directories(dir_);
    const std::string setupLog = (dir_ / "setup.log").string();
    std::vector<std::string> args = {"/bin/bash",
                                     std::string(CORVIK_SOURCE_DIR) + "/tests/fakes/slapd_fixture.sh",
                                     dir_.string(), std::to_string(port_),
                                     std::to_string(tlsPort_)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Not outliving a test that crashed, with its ports taken. (The signal comes when the
      // forking thread ends: a suite's or a test's setup runs on the main thread.)
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) _exit(127);
      int fd = ::open(setupLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::close_range(3, ~0U, 0);  // none of the test's sockets and files
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ < 0) {
      failure_ = "cannot start slapd_fixture.sh";
      return;
    }
    bool listening = false;
    eventually(
        [&] {
          listening = RawConnection(port_).connected();
          return listening || !running();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    if (listening) return;
    const bool ended = !running();
    failure_ = std::string(ended ? "slapd ended" : "slapd does not listen") + "\n--- setup.log\n" +
               readFile(setupLog) + "\n--- slapd.log\n" + log();
    stop();
  }
  ~Slapd() { stop(); }
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // Empty when slapd listens, else what went wrong with the fixture's and slapd's output.
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The operations log (BIND, SRCH lines).
  std::string log() const { return readFile(dir_ / "slapd.log"); }

  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);  // still the unreaped child: the id is its own
    if (!eventually([&] { return !running(); }, std::chrono::seconds(10),
                    std::chrono::milliseconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  // Reaps the child once it has ended and forgets its id, which may then be given to another.
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  std::filesystem::path dir_;
  int port_;
  int tlsPort_;
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace corvik::testing
