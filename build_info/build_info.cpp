/*
 * Keeps one process-wide BuildInfo, filled at static initialisation from the values fixed by the
 * build. initBuildInfo() replaces each empty field in place with a fallback taken from the
 * environment: the start-up time, $USER, the host name, or a version file read relative to the
 * working directory. printBuildInfo() logs the six fields, and get() hands out a reference to that
 * same object. Nothing locks gInfo, so initBuildInfo() has to run before the values are read
 * elsewhere.
 */
#include "build_info/build_info.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "internal/corvik_logs/log.h"

namespace corvik::build_info {
namespace {

// Initialised from compiledValues(), which the header declares; this works even though its
// definition comes later in this file.
BuildInfo gInfo = compiledValues();

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // A string made only of whitespace trims to empty.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  // For "  1.2\n": b = 2 and e = 4, so substr(2, 3) gives "1.2".
  return s.substr(b, e - b + 1);
}

}  // namespace

BuildInfo compiledValues() {
  return BuildInfo{
      .gitCommit = CORVIK_GIT_COMMIT,
      .buildTime = CORVIK_BUILD_TIME,
      .builtBy = CORVIK_BUILT_BY,
      .builtOn = CORVIK_BUILT_ON,
      .buildNumber = CORVIK_BUILD_NUMBER,
      .version = CORVIK_VERSION,
  };
}

void initBuildInfo() {
  if (gInfo.gitCommit.empty()) gInfo.gitCommit = "dirty";
  if (gInfo.buildTime.empty()) {
    // With no build time given, the start-up time in the local zone stands in for it.
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    gInfo.buildTime = buf;
  }
  if (gInfo.builtBy.empty()) {
    const char* user = getenv("USER");
    gInfo.builtBy = user ? user : "";
  }
  if (gInfo.builtOn.empty()) {
    char host[256] = {};
    // One byte is held back so that host always ends in the zero byte the array starts with, even
    // when gethostname truncates.
    if (gethostname(host, sizeof host - 1) != 0) {
      log::fatal()
          .err(Error(std::string("cannot read host name: ") + strerror(errno)))
          .msg("Cannot set fallback builtOn value");
    }
    gInfo.builtOn = host;
  }
  if (gInfo.buildNumber.empty()) gInfo.buildNumber = "local";
  if (gInfo.version.empty()) {
    // The relative path is resolved against the process's current working directory.
    std::ifstream in("../VERSION.in");
    if (!in) {
      log::fatal()
          .err(Error("open ../VERSION.in: no such file or directory"))
          .msg("Cannot set fallback version value");
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // For example, a file holding "1.2.3\n" gives "1.2.3-SNAPSHOT".
    gInfo.version = trim(ss.str()) + "-SNAPSHOT";
  }
}

void printBuildInfo() {
  log::info()
      .str("gitCommit", gInfo.gitCommit)
      .str("buildTime", gInfo.buildTime)
      .str("builtBy", gInfo.builtBy)
      .str("builtOn", gInfo.builtOn)
      .str("buildNumber", gInfo.buildNumber)
      .str("version", gInfo.version)
      .msg("Build Information");
}

const BuildInfo& get() {
  return gInfo;
}

}  // namespace corvik::build_info
