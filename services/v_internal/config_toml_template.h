#pragma once
// The global product configuration template: the config.toml text from which every new Zul system's
// configuration is built. Created with the default content when missing; replaced whole through a
// temporary file and a rename, so a reader never meets a partly written file.

#include <string>

#include "internal/corvik_errors/result.h"

namespace corvik::services::v_internal {

// Content of a template created because none was there.
inline constexpr const char* kDefaultConfigToml = "# This file is empty by default. #";
// Mode of the template file; it is read, never run.
inline constexpr unsigned kConfigTomlFileMode = 0644;

class ConfigTomlTemplate {
 public:
  // `configuredPath`: the configured location, relative paths against the working directory.
  explicit ConfigTomlTemplate(std::string configuredPath)
      : configured_(std::move(configuredPath)) {}

  // The absolute path, the default template written there first when no file exists.
  Result<std::string> path() const;
  // The whole text as stored.
  Result<std::string> read() const;
  // Replaces the whole text; an existing file keeps its mode.
  Status replace(const std::string& text) const;

 private:
  std::string configured_;
};

}  // namespace corvik::services::v_internal
