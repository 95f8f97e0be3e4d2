#pragma once
// A throwaway slapd for the directory tests (tests/fakes/slapd_fixture.sh: its people, groups and
// certificates), run as the test's own child on two reserved ports. Stopping it signals that child,
// not yet reaped, so the signal can never reach another process that took over its id.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/child.h"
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
    // Not outliving a test that crashed, with its ports taken. (The signal comes when the forking
    // thread ends: a suite's or a test's setup runs on the main thread.)
    if (!child_.start({"/bin/bash", std::string(CORVIK_SOURCE_DIR) + "/tests/fakes/slapd_fixture.sh",
                       dir_.string(), std::to_string(port_), std::to_string(tlsPort_)},
                      {.output = setupLog, .closeOtherFiles = true, .parentDeathSignal = SIGTERM})) {
      failure_ = "cannot start slapd_fixture.sh";
      return;
    }
    bool listening = false;
    eventually(
        [&] {
          listening = RawConnection(port_).connected();
          return listening || !child_.running();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    if (listening) return;
    const bool ended = !child_.running();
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

  void stop() { child_.stop(SIGTERM); }

 private:
  std::filesystem::path dir_;
  int port_;
  int tlsPort_;
  std::string failure_;
  Child child_;
};

}  // namespace corvik::testing
