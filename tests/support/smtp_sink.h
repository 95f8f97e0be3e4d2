#pragma once
// The SMTP server of the mail tests: tests/fakes/smtp_sink.py (Debian's aiosmtpd) as a child
// process, storing every accepted mail as JSON in a directory of its own.
//
//   SmtpSink sink;
//   ASSERT_TRUE(sink.start(dir_.path(), {"--auth", "u:p4ss"}));
//   ... "127.0.0.1:" + std::to_string(sink.port()) ...
//   EXPECT_EQ(sink.mails().size(), 1u);

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"

namespace corvik::testing {

class SmtpSink {
 public:
  SmtpSink() = default;
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;
  ~SmtpSink() { stop(); }

  // Starts the sink on `port` (a free one when 0) with its further `options`, its mails in
  // "mails-<port>" under `parent`. Fails, with the sink's output, unless it listens in time. A
  // sink of this object still running is stopped first.
  ::testing::AssertionResult start(const std::filesystem::path& parent,
                                   const std::vector<std::string>& options = {}, int port = 0) {
    stop();
    port_ = port != 0 ? port : freePort();
    dir_ = parent / ("mails-" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
    const std::string output = (dir_ / "output.log").string();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(CORVIK_SOURCE_DIR) + "/tests/fakes/smtp_sink.py",
                                     "--port",
                                     std::to_string(port_),
                                     "--dir",
                                     dir_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!child_.start(std::move(argv), {.output = output}))
      return ::testing::AssertionFailure() << "the SMTP sink did not start: no fork";
    started_ = true;

    // A sink that ended (a port in use, a missing module) is reaped here and not waited for.
    bool exited = false;
    eventually(
        [&] {
          if (std::filesystem::exists(dir_ / "ready")) return true;
          exited = !child_.running();
          return exited;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    if (std::filesystem::exists(dir_ / "ready")) return ::testing::AssertionSuccess();
    started_ = !exited;
    auto failure = ::testing::AssertionFailure() << "the SMTP sink did not start";
    const int status = child_.status();
    if (exited && WIFEXITED(status)) failure << " (it exited with " << WEXITSTATUS(status) << ")";
    if (exited && WIFSIGNALED(status)) failure << " (it died of signal " << WTERMSIG(status) << ")";
    std::string text = readFile(output);
    if (!text.empty()) failure << "; its output:\n" << text;
    return failure;
  }

  // Ends the sink (it keeps nothing in memory worth an orderly stop) and reaps it; its mails stay.
  // When the test has failed, the sink's output follows the test's.
  void stop(int sig = SIGKILL) {
    if (!started_) return;
    started_ = false;
    child_.stop(sig);
    std::string text = readFile(dir_ / "output.log");
    if (::testing::Test::HasFailure() && !text.empty())
      std::cerr << "SMTP sink output (" << dir_.string() << "):\n" << text << "\n";
  }

  int port() const { return port_; }
  // Where the mails land: <n>.json, from 1, in order of arrival.
  const std::filesystem::path& dir() const { return dir_; }

  // The stored mails, in order of arrival.
  std::vector<nlohmann::json> mails() const {
    std::vector<nlohmann::json> out;
    if (dir_.empty()) return out;
    for (int n = 1; std::filesystem::exists(dir_ / (std::to_string(n) + ".json")); ++n)
      out.push_back(nlohmann::json::parse(readFile(dir_ / (std::to_string(n) + ".json"))));
    return out;
  }

 private:
  Child child_;
  bool started_ = false;  // output not yet reported by stop()
  int port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace corvik::testing
