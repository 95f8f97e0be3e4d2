/*
 * Reads and rewrites the Zul configuration text through a TOML parser, and treats a parse failure
 * as needing no change, so unparsable text is logged and passed on untouched.
 * storageConfigNeedsUpdate and GetConfigTomlContentWithStorageParams use the same three keys and
 * the same started-status rule. Text produced by the second for a storage row therefore makes the
 * first return false for that row. The template-path function creates a missing file, so the
 * content function can read it on first use.
 */
#include "internal/product/config_toml.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/corvik_config/toml_text.h"
#include "internal/corvik_logs/log.h"

namespace corvik::product {
namespace {

namespace fs = std::filesystem;

// Returns none and fills `error` when the text does not parse; `error` must not be null.
std::optional<toml::table> parseToml(const std::string& text, std::string* error) {
  auto doc = config::parseTomlText(text);
  if (!doc.ok()) {
    *error = doc.error().text();
    return std::nullopt;
  }
  return std::move(*doc);
}

// Only the exact started status counts; every other status is treated as having no storage to
// link.
bool storageStarted(const dao::SystemDO& storage) {
  return storage.Status == dao::SystemStatusStarted;
}

}  // namespace

bool storageConfigNeedsUpdate(const std::string& configToml, const dao::SystemDO& storage) {
  std::string error;
  auto doc = parseToml(configToml, &error);
  if (!doc) {
    log::error().err(error).msg("Cannot parse config.toml, cannot check Storage params");
    return false;
  }
  // While storage is not started, only a present address key is stale; leftover TLS and pipeline
  // keys do not count.
  if (!storageStarted(storage)) return doc->contains(kStorageAddressKey);
  // Types count: 1.0 is not the integer 1, "false" is not the boolean false.
  auto address = (*doc)[kStorageAddressKey].value_exact<std::string>();
  auto tls = (*doc)[kStorageTlsEnabledKey].value_exact<bool>();
  auto pipeline = (*doc)[kScoringPipelineKey].value_exact<int64_t>();
  // Example: address equal to StorageUrl(), TLS false and pipeline 1 gives false; pipeline 2, TLS
  // true or any missing key gives true.
  return !(address && *address == storage.StorageUrl() && tls && !*tls && pipeline &&
           *pipeline == 1);
}

Result<std::string> GetConfigTomlContentWithStorageParams(const std::string& configToml,
                                                          const dao::SystemDO& storage) {
  std::string error;
  auto doc = parseToml(configToml, &error);
  if (!doc) {
    log::error().err(error).msg("Cannot parse config.toml, will not add Storage params");
    // The unparsable text comes back as a success, not an error, so the caller goes on with the
    // original text.
    return configToml;
  }
  // When storage is not started, only the address is removed and the TLS and pipeline keys stay,
  // which matches what storageConfigNeedsUpdate checks.
  if (storageStarted(storage)) {
    doc->insert_or_assign(kStorageAddressKey, storage.StorageUrl());
    doc->insert_or_assign(kStorageTlsEnabledKey, false);
    // Written as a 64-bit integer so value_exact<int64_t> reads it back as 1 rather than rejecting
    // a float.
    doc->insert_or_assign(kScoringPipelineKey, int64_t{1});
  } else {
    doc->erase(kStorageAddressKey);
  }
  auto text = config::writeTomlText(*doc);
  if (!text.ok()) {
    log::error().err(text.error()).msg("Cannot dump new config.toml");
    return fail(Error::wrap("cannot dump config.toml", text.error()));
  }
  return std::move(*text);
}

Result<std::string> GetConfigTomlTemplatePath(const std::string& settingName,
                                              const std::string& settingValue) {
  // An empty setting is an error rather than being resolved as a path relative to the working
  // directory.
  if (settingValue.empty()) {
    std::string text = settingName + " must be set";
    log::error().msg(text);
    return fail(text);
  }
  std::error_code ec;
  // A relative value resolves against the process's current directory, so the returned path is
  // always absolute.
  fs::path abs = fs::absolute(settingValue, ec);
  if (ec) {
    log::error().err(ec.message()).msg("cannot get abspath for " + settingValue);
    return fail("cannot get abspath for " + settingValue + ": " + ec.message());
  }
  bool exists = fs::exists(abs, ec);
  if (ec) {
    log::error()
        .err(ec.message())
        .msg("Cannot check if the global config.toml exists at " + abs.string());
    return fail(ec.message());
  }
  if (!exists) {
    log::warn()
        .str("path", abs.string())
        .msg("Cannot find config.toml at specified path, creating a new default one.");
    // Parent directories are created first so that the ofstream below can open the file.
    fs::path dir = abs.parent_path();
    fs::create_directories(dir, ec);
    if (ec) {
      log::error().err(ec.message()).msg("Cannot create dir at " + dir.string());
      return fail("cannot create " + dir.string() + ": " + ec.message());
    }
    std::ofstream f(abs, std::ios::binary | std::ios::trunc);
    f << defaultConfigToml;
    f.close();
    // Checked after close, so a failed open, write or flush is all reported here.
    if (!f) {
      log::error().msg("Cannot initialize the global config.toml file at " + abs.string());
      return fail("cannot write " + abs.string());
    }
    ::chmod(abs.c_str(), 0755);
  }
  return abs.string();
}

Result<std::string> GetConfigTomlTemplateContent(const std::string& settingName,
                                                 const std::string& settingValue) {
  // Resolving the path may create the file, so the first read of a missing template returns
  // defaultConfigToml.
  auto path = GetConfigTomlTemplatePath(settingName, settingValue);
  if (!path.ok()) return path.error();
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream ss;
  // The whole file is copied through its buffer; an empty file yields an empty string, which is a
  // success.
  if (in.is_open()) ss << in.rdbuf();
  if (!in.is_open() || in.bad()) {
    log::error().str("path", *path).msg("Cannot read config toml file");
    return fail("cannot read " + *path);
  }
  return ss.str();
}

}  // namespace corvik::product
