#pragma once
// The two configurations the start-up gives the process-wide logger. Every line passes the secret
// filter first (log.h), then goes to each output in turn.
//
//   log::setupConsole();                  // first thing in main(): console only
//   config::initConfig(...);
//   log::setupConsoleAndFile({.dir = config::getString(config::keys::kLogsDir), ...});

#include "internal/corvik_logs/rotating_file.h"

namespace corvik::log {

// Console only: the coloured console writer on standard output.
void setupConsole();

// The console writer, then the rotating log file `corvik.log` in `options.dir`. The file is
// opened on the first line; failures to open or write it are reported on stderr at each line
// while the console goes on.
void setupConsoleAndFile(const FileOptions& options);

}  // namespace corvik::log
