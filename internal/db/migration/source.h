#pragma once
// The schema scripts as the runner sees them. The runner does not care where the scripts live:
// start-up hands it the embedded migration file set, tests a directory of the source tree.
//
// A script's name is its version, an underscore, a title and ".up.sql" or ".down.sql"
// ("15_add_aws.up.sql"). Names of any other form are not scripts and are left out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::db::migration {

// Lists the names of a file set and reads one file by name.
struct MigrationFiles {
  std::function<std::vector<std::string>()> names;
  std::function<Result<std::string>(const std::string& name)> read;
};

// The files directly inside `dir` (not below it), read from disk at every call.
MigrationFiles directoryFiles(std::filesystem::path dir);

enum class Direction { kUp, kDown };

// One parsed script name.
struct ScriptName {
  uint64_t version = 0;
  Direction direction = Direction::kUp;
};
// The version and direction of a script name; nothing for a name that is not a script.
std::optional<ScriptName> parseScriptName(const std::string& name);

// The scripts of a file set, indexed by version. A version may lack either script; running a
// missing script changes nothing but the version table.
class MigrationSource {
 public:
  // Fails when two files claim the same version and direction, or when there is no script at all.
  static Result<MigrationSource> open(MigrationFiles files);

  // All versions, ascending.
  std::vector<uint64_t> versions() const;
  bool has(uint64_t version) const { return scripts_.count(version) != 0; }
  // The version before / after `version` in the set; nothing at either end or for an unknown one.
  std::optional<uint64_t> prev(uint64_t version) const;
  std::optional<uint64_t> next(uint64_t version) const;
  std::optional<uint64_t> first() const;

  // The file name of a script, or nothing when the version has no script in that direction.
  std::optional<std::string> scriptName(uint64_t version, Direction direction) const;
  // The text of a script; fails when the file cannot be read.
  Result<std::string> read(const std::string& name) const;

 private:
  struct Pair {
    std::optional<std::string> up;
    std::optional<std::string> down;
  };
  MigrationFiles files_;
  std::map<uint64_t, Pair> scripts_;
};

}  // namespace corvik::db::migration
