/*
 * Finds, reads and parses the configuration file, then hands its values to the store.
 * loadConfigFile resolves the configured directory, takes the first config.<ext> present in
 * kExtensions order, picks the parser by extension and replaces the store's file values with the
 * flattened sections. A failure at any step returns before the store is touched.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/corvik_config/readers.h"
#include "internal/corvik_config/settings.h"
#include "internal/corvik_config/store.h"

namespace corvik::config {
namespace {

std::string homeDir() {
  // HOME wins when set and non-empty; the password database is the fallback, and an empty result
  // leaves the path relative.
  if (const char* h = getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

std::optional<Format> formatForExtension(std::string_view extension) {
  if (extension == "json") return Format::kJson;
  if (extension == "toml") return Format::kToml;
  if (extension == "yaml" || extension == "yml") return Format::kYaml;
  if (extension == "properties" || extension == "props" || extension == "prop") {
    return Format::kProperties;
  }
  if (extension == "hcl") return Format::kHcl;
  return std::nullopt;
}

Result<Value::Map> parseConfigText(std::string_view text, Format format) {
  switch (format) {
    case Format::kJson: return parseJson(text);
    case Format::kToml: return parseToml(text);
    case Format::kYaml: return parseYaml(text);
    case Format::kProperties: return parseProperties(text);
    case Format::kHcl: return parseHcl(text);
  }
  return fail("unsupported configuration format", ErrorCode::kInvalidArgument);
}

std::filesystem::path resolveConfigDir(std::string_view configured) {
  std::string dir(configured);
  // Example: "$HOME/.corvik" with HOME=/home/u becomes /home/u/.corvik; substr(5) keeps the slash.
  if (dir == "$HOME" || dir.starts_with("$HOME/")) {
    dir = homeDir() + dir.substr(5);
  } else if (dir.starts_with("$")) {
    size_t slash = dir.find('/');
    std::string name = dir.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const char* value = getenv(name.c_str());
    dir = std::string(value ? value : "") + (slash == std::string::npos ? "" : dir.substr(slash));
  }
  // An empty result, such as an unset variable alone, means the working directory.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) abs = dir;
  abs = abs.lexically_normal();
  // "/etc/corvik/" and "/etc/corvik" are the same directory; keep the root as it is.
  if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
  return abs;
}

Result<std::filesystem::path> findConfigFile(const std::filesystem::path& dir) {
  for (auto ext : kExtensions) {
    std::filesystem::path candidate = dir / ("config." + std::string(ext));
    std::error_code ec;
    auto status = std::filesystem::status(candidate, ec);
    // A directory named like config.json is skipped and the next extension tried.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      return candidate;
    }
  }
  return fail("Config File \"config\" Not Found in \"[" + dir.string() + "]\"",
              ErrorCode::kNotFound);
}

Status loadConfigFile() {
  auto dir = resolveConfigDir(getString(keys::kConfigDir));
  auto path = findConfigFile(dir);
  if (!path.ok()) return path.error();
  // findConfigFile returns only names of the form config.<ext>, so the extension has a leading dot
  // for substr(1) to drop.
  auto format = formatForExtension(path->extension().string().substr(1));
  if (!format) {
    return fail("Unsupported Config Type \"" + path->extension().string().substr(1) + "\"",
                ErrorCode::kInvalidArgument);
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    return fail("open " + path->string() + ": " + strerror(errno), ErrorCode::kUnavailable);
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    return fail("read " + path->string() + ": " + strerror(errno), ErrorCode::kUnavailable);
  }
  auto sections = parseConfigText(buf.str(), *format);
  if (!sections.ok()) {
    return Error::wrap("While parsing config " + path->string(), sections.error());
  }
  // Parsing has succeeded by here, so a broken file leaves the earlier values in the store.
  store::replaceFileValues(store::flatten(*sections));
  return {};
}

}  // namespace corvik::config
