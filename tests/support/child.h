#pragma once
// A program a test starts as its own child. It is signalled only while it is not reaped: once it
// is, its id may belong to any process on the machine (the tests run as root).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/wait.h"

extern char** environ;

namespace corvik::testing {

struct ChildOptions {
  std::filesystem::path output;  // its standard output and error; empty: the test's
  std::filesystem::path cwd;     // empty: the test's
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: the test's
  bool closeOtherFiles = false;  // none of the test's sockets and files
  int parentDeathSignal = 0;     // sent when the forking thread ends; 0: none
};

class Child {
 public:
  Child() = default;
  ~Child() { stop(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `argv` (argv[0] a path); false when it cannot fork. A child still running is killed
  // first. Signals come to it with their default dispositions and none blocked.
  bool start(std::vector<std::string> argv, const ChildOptions& options = {}) {
    stop(SIGKILL);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envText = options.env.value_or(std::vector<std::string>{});
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.parentDeathSignal != 0) {
        ::prctl(PR_SET_PDEATHSIG, options.parentDeathSignal);
        if (::getppid() != parent) _exit(127);
      }
      if (!options.output.empty()) {
        int fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          ::dup2(fd, 1);
          ::dup2(fd, 2);
        }
      }
      if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(127);
      if (options.closeOtherFiles) ::close_range(3, ~0U, 0);
      ::signal(SIGINT, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(args[0], args.data(), options.env ? envp.data() : environ);
      _exit(127);
    }
    exited_ = pid_ < 0;
    status_ = 0;
    return pid_ > 0;
  }

  // False once it has ended, which reaps it and keeps its wait status.
  bool running() {
    if (exited_) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  // The wait status once it has ended.
  int status() const { return status_; }
  pid_t pid() const { return pid_; }

  void signal(int sig) const {
    if (!exited_) ::kill(pid_, sig);
  }

  // The wait status, or -1 when it still runs after the scaled `limit`.
  int waitExit(std::chrono::milliseconds limit) {
    return eventually([&] { return !running(); }, limit, std::chrono::milliseconds(10)) ? status_
                                                                                         : -1;
  }

  // Sends `sig` and waits for the end; what still runs after `grace` is killed.
  void stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (!running()) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL || waitExit(grace) == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      exited_ = true;
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = true;
  int status_ = 0;
};

}  // namespace corvik::testing
