/*
 * Turns the tool's arguments into a CommandLine value that tells the caller what to do, without
 * printing or exiting here. parseCommandLine picks the sub-command from the first word and hands
 * the rest to parseFlags with the one flag that sub-command accepts. A flag error, or -h and
 * -help, comes back as kExit with status 2 and an err text built by usage and quoteDefault.
 */
#include "backup/command_line.h"

#include <fmt/core.h>

#include <optional>

namespace corvik::backup {

namespace {

constexpr const char* kPathUsage = "path where to store backup file";

struct Flag {
  std::string name;
  std::string usage;
  std::string defaultValue;
};

// Puts a backslash before each quote and backslash and wraps the result in quotes, so a"b becomes
// "a\"b".
std::string quoteDefault(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string usage(const std::string& set, const Flag& flag) {
  std::string text = "Usage of " + set + ":\n  -" + flag.name + " string\n    \t" + flag.usage;
  // Restore's input_path has an empty default, so its usage text has no "(default ...)" part.
  if (!flag.defaultValue.empty()) text += " (default " + quoteDefault(flag.defaultValue) + ")";
  return text + "\n";
}

// One flag set of a single text flag. Sets `value` or fills `failure` with the status-2 result.
std::optional<CommandLine> parseFlags(const std::string& set, const Flag& flag,
                                      const std::vector<std::string>& args, std::string& value) {
  // Starts from the default so an absent flag keeps it; a repeated flag ends with its last value.
  value = flag.defaultValue;
  auto failure = [&](const std::string& message) {
    CommandLine c;
    c.action = CommandLine::Action::kExit;
    c.exitStatus = 2;
    c.err = (message.empty() ? "" : message + "\n") + usage(set, flag);
    return c;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any word not starting with a dash ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x" or "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + a);
    std::optional<std::string> inlineValue;
    // Splits at the first "=": "-output_path=a=b" gives the value "a=b", and "-output_path=" gives
    // an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help has no message, so err holds the usage text alone.
    if (name == "h" || name == "help") return failure("");
    if (name != flag.name) return failure("flag provided but not defined: -" + name);
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // Takes the next argument even when it starts with a dash.
      value = args[++i];
    } else {
      return failure("flag needs an argument: -" + name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string folderName(const std::string& version, const std::string& buildNumber,
                       const std::tm& t) {
  // tm_year counts years from 1900 and tm_mon months from 0, hence the additions; every field
  // after the year is padded to two digits.
  return fmt::format("./corvik-backup-{}-{}-{:04d}-{:02d}-{:02d}_{:02d}:{:02d}:{:02d}", version,
                     buildNumber, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_sec);
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& folder) {
  CommandLine c;
  if (args.empty()) {
    c.action = CommandLine::Action::kFatal;
    c.fatalMessage = fmt::format("expected {} of {} sub-commands", "backup", "restore");
    return c;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "backup") {
    Flag flag{"output_path", kPathUsage, "./" + folder + ".xbk"};
    if (auto failed = parseFlags("backup", flag, rest, c.path)) return *failed;
    c.action = CommandLine::Action::kBackup;
    return c;
  }
  if (args[0] == "restore") {
    Flag flag{"input_path", kPathUsage, ""};
    if (auto failed = parseFlags("restore", flag, rest, c.path)) return *failed;
    // Also catches an explicit empty value such as "-input_path=".
    if (c.path.empty()) {
      c.action = CommandLine::Action::kFatal;
      c.fatalMessage = "input_path must be set";
      return c;
    }
    c.action = CommandLine::Action::kRestore;
    return c;
  }
  // An unknown sub-command ends with status 1 and its message on standard output, unlike flag
  // errors.
  c.action = CommandLine::Action::kExit;
  c.exitStatus = 1;
  c.out = "expected 'backup' or 'restore' subcommands\n";
  return c;
}

}  // namespace corvik::backup
