#pragma once
// The coloured, human-readable console output of the logger.
//
// Each (already filtered) JSON line becomes, with ANSI colours always on:
//
//   9:41AM INF internal/db/connect.cpp:42 > Query error="no such table" query=SELECT
//
// the time (12-hour clock, dark grey), the level (DBG yellow, INF green, WRN red, ERR/FTL/PNC
// bold red, anything else "???" bold), the caller (relative to the working directory when below
// it, bold) followed by " >" (cyan), the message, then the other fields sorted by name with
// `error` first, as name=value (names cyan, error in red). Text values holding blanks, quotes,
// backslashes or control characters are quoted; numbers and other JSON values are written as
// they are. Control characters are escaped everywhere (\n, \u001b), also in the message, the
// caller and the names, so logged request text cannot forge a line or steer the terminal. Empty
// parts are left out with their blank. A line that is not a JSON object is not printed; write()
// returns the failure.

#include <mutex>
#include <string>
#include <string_view>

#include "internal/corvik_logs/log.h"

namespace corvik::log {

// Writes each line to a file descriptor in one write (retried on short writes and EINTR).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // log::Writer
  Status write(std::string_view line) override;

 private:
  int fd_;
  std::mutex mu_;  // keeps the pieces of a short write together
};

class ConsoleWriter final : public Writer {
 public:
  // `workingDir` is the directory callers are shown relative to; empty means the process's
  // working directory at construction.
  explicit ConsoleWriter(WriterPtr out, std::string workingDir = "");

  // The console line for one JSON line, or the reason it cannot be decoded.
  Result<std::string> format(std::string_view jsonLine) const;

  // log::Writer
  Status write(std::string_view line) override;

 private:
  WriterPtr out_;
  std::string cwdPrefix_;  // working directory with a trailing '/'
};

}  // namespace corvik::log
