#pragma once
// What the backup and the restore need to know, built once by the tool's entry from the settings.

#include <filesystem>
#include <string>

#include "internal/cache/redis.h"
#include "internal/corvik_errors/result.h"
#include "internal/utils/exec.h"

namespace corvik::backup {

struct DbSettings {
  std::string host;
  std::string port;
  std::string user;
  std::string dbname;
  std::string sslmode;
  std::string password;
};

struct Options {
  // The service's working directory: the five working directories, "tmp-backup" and
  // "tmp-restore" live here, and the external programs run here.
  std::filesystem::path workDir = ".";
  std::string configDir = "./";
  DbSettings db;
  cache::RedisOptions redis;
  std::string pgDump = "pg_dump";
  std::string pgRestore = "pg_restore";
};

// The working directories backed up, in stage order.
inline const char* const kBackupDirs[] = {"assets", "terraform", "tmp", "deps", "ssh"};
inline constexpr int kStagesCount = 9;
// The per-system key directories, gathered with the "ssh" stage when they exist. An archive
// without them leaves the host's as they are (archives of earlier versions do not hold them).
inline constexpr const char* kKeyDirs = "data/systems";

// The configuration file's path as the archive names it: `configDir` joined with "config.yaml",
// "." and ".." resolved, relative to the working directory; an absolute path, or one climbing out
// of the working directory, appears as its absolute path without the leading "/".
std::filesystem::path configPathInArchive(const Options& options);
// `configDir` joined with "config.yaml", "." and ".." resolved ("config.yaml" for "./"): the
// configuration file as the restore's messages name it.
std::filesystem::path configPath(const Options& options);
// The configuration file on disk.
std::filesystem::path configPathOnDisk(const Options& options);

// PGPASSWORD, PGPORT and PGSSLMODE for pg_dump and pg_restore: given to the child only, never on
// its command line.
utils::ChildEnv pgEnvironment(const DbSettings& db);

// Host and port of a "host:port" Redis address (brackets around an IPv6 host dropped).
Result<std::pair<std::string, int>> redisHostPort(const std::string& address);

}  // namespace corvik::backup
