// The sub-command word, the flags of each sub-command, the exit statuses and the default archive
// name.

#include <gtest/gtest.h>

#include "backup/command_line.h"

namespace corvik::backup {
namespace {

// Passed to parseCommandLine as the folder. The default path is this text with "./" put in front
// and ".xbk" added at the end, which is why kDefaultPath starts with "././".
constexpr const char* kFolder = "./corvik-backup-1.3.0-4-2020-01-02_15:04:05";
constexpr const char* kDefaultPath = "././corvik-backup-1.3.0-4-2020-01-02_15:04:05.xbk";
// Usage is written to err byte for byte and shows the default path in quotes.
constexpr const char* kBackupUsage =
    "Usage of backup:\n  -output_path string\n    \tpath where to store backup file (default "
    "\"././corvik-backup-1.3.0-4-2020-01-02_15:04:05.xbk\")\n";
// Restore has no default, so no "(default ...)" part follows the text of its flag.
constexpr const char* kRestoreUsage =
    "Usage of restore:\n  -input_path string\n    \tpath where to store backup file\n";

using Action = CommandLine::Action;

TEST(CommandLine, FolderNameCarriesVersionBuildAndLocalStart) {
  // std::tm counts years from 1900 and months from zero, so tm_year and tm_mon differ from the
  // digits that appear in kFolder.
  std::tm t{};
  t.tm_year = 120;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 15;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(folderName("1.3.0", "4", t), kFolder);
}

// Rules shown by the table: one or two dashes are accepted, and -name=value splits at the first
// '='. A flag's value is always the next argument. Parsing stops at the first argument that is not
// a flag, and at "--" or "-". The last repeated flag wins. Help and flag errors exit with 2 and
// print usage to err. An unknown sub-command word is matched case-sensitively and exits with 1
// through out. No arguments at all, or restore with an empty input_path, is fatal.
TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string path;
    // Read only for kExit: 2 for help and flag errors, 1 for an unknown sub-command word.
    int status;
    std::string out;
    std::string err;
    // Empty when the outcome is not fatal, and compared for every case.
    std::string fatal;
  } cases[] = {
      {{}, Action::kFatal, "", 0, "", "", "expected backup of restore sub-commands"},
      {{"backup"}, Action::kBackup, kDefaultPath, 0, "", "", ""},
      {{"backup", "-output_path", "a.xbk"}, Action::kBackup, "a.xbk", 0, "", "", ""},
      {{"backup", "--output_path", "a.xbk"}, Action::kBackup, "a.xbk", 0, "", "", ""},
      {{"backup", "-output_path=b=c.xbk"}, Action::kBackup, "b=c.xbk", 0, "", "", ""},
      {{"backup", "--output_path=", "x"}, Action::kBackup, "", 0, "", "", ""},
      // The value is the next argument, whatever it looks like.
      {{"backup", "-output_path", "-h"}, Action::kBackup, "-h", 0, "", "", ""},
      // Parsing stops at the first argument that is not a flag.
      {{"backup", "word", "-output_path", "a.xbk"}, Action::kBackup, kDefaultPath, 0, "", "", ""},
      {{"backup", "--", "-output_path", "a.xbk"}, Action::kBackup, kDefaultPath, 0, "", "", ""},
      {{"backup", "-", "-output_path", "a.xbk"}, Action::kBackup, kDefaultPath, 0, "", "", ""},
      {{"backup", "-output_path", "a", "-output_path", "b"}, Action::kBackup, "b", 0, "", "", ""},
      {{"backup", "-h"}, Action::kExit, "", 2, "", kBackupUsage, ""},
      {{"backup", "--help"}, Action::kExit, "", 2, "", kBackupUsage, ""},
      {{"backup", "-input_path", "x"},
       Action::kExit,
       "",
       2,
       "",
       std::string("flag provided but not defined: -input_path\n") + kBackupUsage,
       ""},
      {{"backup", "-output_path"},
       Action::kExit,
       "",
       2,
       "",
       std::string("flag needs an argument: -output_path\n") + kBackupUsage,
       ""},
      {{"backup", "---x"},
       Action::kExit,
       "",
       2,
       "",
       std::string("bad flag syntax: ---x\n") + kBackupUsage,
       ""},
      {{"restore"}, Action::kFatal, "", 0, "", "", "input_path must be set"},
      {{"restore", "-input_path="}, Action::kFatal, "", 0, "", "", "input_path must be set"},
      {{"restore", "-input_path", ""}, Action::kFatal, "", 0, "", "", "input_path must be set"},
      {{"restore", "-input_path", "in.xbk", "extra"}, Action::kRestore, "in.xbk", 0, "", "", ""},
      {{"restore", "-help"}, Action::kExit, "", 2, "", kRestoreUsage, ""},
      {{"restore", "-output_path", "x"},
       Action::kExit,
       "",
       2,
       "",
       std::string("flag provided but not defined: -output_path\n") + kRestoreUsage,
       ""},
      {{"Backup"}, Action::kExit, "", 1, "expected 'backup' or 'restore' subcommands\n", "", ""},
      {{"-output_path", "x"},
       Action::kExit,
       "",
       1,
       "expected 'backup' or 'restore' subcommands\n",
       "",
       ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around each argument make empty arguments visible in failure messages.
    for (const auto& a : c.args) shown += "[" + a + "]";
    CommandLine got = parseCommandLine(c.args, kFolder);
    EXPECT_EQ(got.action, c.action) << shown;
    EXPECT_EQ(got.fatalMessage, c.fatal) << shown;
    // path is compared only when a sub-command is going to run, since other outcomes leave it
    // unspecified.
    if (c.action == Action::kBackup || c.action == Action::kRestore) {
      EXPECT_EQ(got.path, c.path) << shown;
    }
    if (c.action == Action::kExit) {
      EXPECT_EQ(got.exitStatus, c.status) << shown;
      EXPECT_EQ(got.out, c.out) << shown;
      EXPECT_EQ(got.err, c.err) << shown;
    }
  }
}

}  // namespace
}  // namespace corvik::backup
