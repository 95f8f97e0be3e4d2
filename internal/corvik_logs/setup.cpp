/*
 * Gives the process-wide logger its outputs: a console writer on standard output alone, or that
 * console writer followed by a RotatingFile built from FileOptions.
 */
#include "internal/corvik_logs/setup.h"

#include <unistd.h>

#include "internal/corvik_logs/console_writer.h"

namespace corvik::log {
namespace {

WriterPtr newConsole() {
  return std::make_shared<ConsoleWriter>(std::make_shared<FdWriter>(STDOUT_FILENO));
}

}  // namespace

void setupConsole() {
  setOutputs({newConsole()});
}

void setupConsoleAndFile(const FileOptions& options) {
  setOutputs(
      {newConsole(), std::make_shared<RotatingFile>(RotatingFile::fromFileOptions(options))});
}

}  // namespace corvik::log
