#pragma once
// The six build values, fixed by the build (CMake options CORVIK_GIT_COMMIT ... CORVIK_VERSION) and
// completed at start-up where the build left them empty.

#include <string>

namespace corvik::build_info {

struct BuildInfo {
  std::string gitCommit;
  std::string buildTime;
  std::string builtBy;
  std::string builtOn;
  std::string buildNumber;
  std::string version;
};

// Fills every empty value with its fallback, in field order. Fatal "Cannot set fallback builtOn
// value" / "Cannot set fallback version value" when the host name or "../VERSION.in" is unreadable.
void initBuildInfo();
// Logs "Build Information" with the six fields.
void printBuildInfo();
// The values; complete after initBuildInfo().
const BuildInfo& get();

// The values the build fixed, before any fallback.
BuildInfo compiledValues();

}  // namespace corvik::build_info
