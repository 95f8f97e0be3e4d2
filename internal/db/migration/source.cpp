/*
 * Turns a set of named files into an ordered index of migration scripts. directoryFiles supplies
 * names and reads from disk, and parseScriptName picks out the version and direction of each name.
 * MigrationSource::open builds a version-ordered map of up and down file names once; prev, next
 * and first navigate that map. Script text is read only on demand, through the stored file set.
 */
#include "internal/db/migration/source.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace corvik::db::migration {

MigrationFiles directoryFiles(std::filesystem::path dir) {
  MigrationFiles files;
  files.names = [dir] {
    std::vector<std::string> out;
    // An error opening the directory is reported through ec and leaves the iterator at its end, so
    // the list comes back empty instead of an exception being thrown.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) out.push_back(entry.path().filename().string());
    }
    return out;
  };
  files.read = [dir](const std::string& name) -> Result<std::string> {
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) return fail(fmt::format("Asset {} not found", name), ErrorCode::kNotFound);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail(fmt::format("read {}: {}", name, std::strerror(errno)));
    return text.str();
  };
  return files;
}

std::optional<ScriptName> parseScriptName(const std::string& name) {
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  // A name must start with at least one digit followed by '_'. "15_add_aws.up.sql" yields version
  // 15, while "15.up.sql" and "_x.up.sql" are not scripts.
  if (digits == 0 || digits >= name.size() || name[digits] != '_') return std::nullopt;

  ScriptName out;
  std::string_view rest(name);
  if (rest.ends_with(".up.sql")) {
    out.direction = Direction::kUp;
  } else if (rest.ends_with(".down.sql")) {
    out.direction = Direction::kDown;
  } else {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    uint64_t d = static_cast<uint64_t>(name[i] - '0');
    // Rejects a digit that would push v past UINT64_MAX, so an overlong number makes the name a
    // non-script rather than a wrapped version.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;  // too long to be a version
    v = v * 10 + d;
  }
  out.version = v;
  return out;
}

Result<MigrationSource> MigrationSource::open(MigrationFiles files) {
  if (!files.names || !files.read) return fail("no migration file set given");
  MigrationSource src;
  for (const auto& name : files.names()) {
    auto parsed = parseScriptName(name);
    if (!parsed) continue;
    // Leading zeros parse to the same version, so "1_a.up.sql" and "01_b.up.sql" claim one slot
    // and fail as duplicates.
    auto& pair = src.scripts_[parsed->version];
    auto& slot = parsed->direction == Direction::kUp ? pair.up : pair.down;
    if (slot) {
      return fail(fmt::format("duplicate migration file: {} and {}", *slot, name));
    }
    slot = name;
  }
  if (src.scripts_.empty()) return fail("no migration files found", ErrorCode::kNotFound);
  // The names are listed only once; files_ is stored only after every name has parsed without a
  // duplicate.
  src.files_ = std::move(files);
  return src;
}

std::vector<uint64_t> MigrationSource::versions() const {
  std::vector<uint64_t> out;
  out.reserve(scripts_.size());
  for (const auto& [v, _] : scripts_) out.push_back(v);
  return out;
}

std::optional<uint64_t> MigrationSource::prev(uint64_t version) const {
  auto it = scripts_.find(version);
  // Neighbours come from the map's ascending order; an unknown version gives nothing.
  if (it == scripts_.end() || it == scripts_.begin()) return std::nullopt;
  return std::prev(it)->first;
}

std::optional<uint64_t> MigrationSource::next(uint64_t version) const {
  auto it = scripts_.find(version);
  if (it == scripts_.end() || std::next(it) == scripts_.end()) return std::nullopt;
  return std::next(it)->first;
}

std::optional<uint64_t> MigrationSource::first() const {
  if (scripts_.empty()) return std::nullopt;
  return scripts_.begin()->first;
}

std::optional<std::string> MigrationSource::scriptName(uint64_t version,
                                                       Direction direction) const {
  auto it = scripts_.find(version);
  if (it == scripts_.end()) return std::nullopt;
  return direction == Direction::kUp ? it->second.up : it->second.down;
}

Result<std::string> MigrationSource::read(const std::string& name) const {
  return files_.read(name);
}

}  // namespace corvik::db::migration
