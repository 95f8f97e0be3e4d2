/*
 * Derives the paths, the child environment and the Redis endpoint from Options. configPath,
 * configPathOnDisk and configPathInArchive all start from the same normalized
 * configDir/"config.yaml", so the restore's messages, the file it writes and the archive name it
 * looks up refer to the same file. Parse failures in redisHostPort go through stop, like the rest
 * of the tool.
 */
#include "backup/options.h"

#include <charconv>

#include "backup/stop.h"

namespace corvik::backup {

namespace fs = std::filesystem;

fs::path configPathInArchive(const Options& options) {
  fs::path p = configPath(options);
  // "/srv/conf/config.yaml" becomes "srv/conf/config.yaml".
  if (p.is_absolute()) return p.relative_path();
  if (!p.empty() && *p.begin() == "..") {
    // Plain joining would place the copy outside the temporary directory.
    return (fs::absolute(options.workDir) / p).lexically_normal().relative_path();
  }
  return p;
}

fs::path configPath(const Options& options) {
  return (fs::path(options.configDir) / "config.yaml").lexically_normal();
}

fs::path configPathOnDisk(const Options& options) {
  fs::path p = configPath(options);
  // A relative path is taken from workDir, not from the process's current directory.
  return p.is_absolute() ? p : options.workDir / p;
}

utils::ChildEnv pgEnvironment(const DbSettings& db) {
  // PGPASSWORD is set even when empty; port and sslmode are left to the client's defaults when
  // empty.
  utils::ChildEnv env{{"PGPASSWORD", db.password}};
  if (!db.port.empty()) env.emplace_back("PGPORT", db.port);
  if (!db.sslmode.empty()) env.emplace_back("PGSSLMODE", db.sslmode);
  return env;
}

Result<std::pair<std::string, int>> redisHostPort(const std::string& address) {
  // The last colon is used, so "[::1]:6379" splits into "[::1]" and "6379".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return stop("Cannot obtain host:port for redis",
                Error("address " + address + ": missing port in address"));
  }
  std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole port text must be digits that fit an int: "", "63x" and out-of-range numbers fail.
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size()) {
    return stop("Cannot convert " + portText + " to int", Error("invalid syntax"));
  }
  return std::make_pair(host, port);
}

}  // namespace corvik::backup
