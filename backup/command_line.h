#pragma once
// The command line of corvik_backup: the sub-command word ("backup" or "restore") and its flags,
// written as -name or --name with the value as the next argument or after "=". Parsing stops at
// the first argument that is not a flag; the rest is ignored.

#include <ctime>
#include <string>
#include <vector>

namespace corvik::backup {

struct CommandLine {
  enum class Action {
    kBackup,   // write the archive at `path`
    kRestore,  // restore from the archive at `path`
    kFatal,    // log `fatalMessage` at fatal level; status 1
    kExit,     // print `out` / `err` and end with `exitStatus`
  };
  Action action = Action::kExit;
  std::string path;
  std::string fatalMessage;
  std::string out;  // for standard output
  std::string err;  // for standard error
  int exitStatus = 0;
};

// "./corvik-backup-<version>-<build number>-<YYYY-MM-DD>_<hh:mm:ss>" for the local start time.
std::string folderName(const std::string& version, const std::string& buildNumber,
                       const std::tm& localStart);

// `args` are the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& folderName);

}  // namespace corvik::backup
