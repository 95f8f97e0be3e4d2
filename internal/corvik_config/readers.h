#pragma once
// Finding and reading the configuration file. The file is "config" with the first existing
// extension of kExtensions in one directory, config.dir; the extension selects the reader. Every
// reader gives the file's top-level section (nested sections as Value::Map); keys keep their case
// here and are lower-cased when the store flattens them.
//
//   json                    nlohmann-json; a top level other than an object is refused
//   toml                    toml++; dates and times become text
//   yaml, yml               yaml-cpp; unquoted scalars are typed (null/~, true/false/yes/no/on/off,
//                           integers, numbers), quoted ones stay text
//   properties, props, prop Java-style lines ("key = value", "key: value", "key value"; "#" and
//                           "!" comments; "\" continues a line; \t \n \r \f \uXXXX escapes);
//                           dotted keys are sections; every value is text
//   hcl                     HCL subset: `key = value`, blocks `name { ... }` and labelled blocks
//                           `name "label" { ... }` as nested sections (repeated blocks merge),
//                           strings, heredocs, numbers, booleans, lists, objects, and "#", "//",
//                           "/* */" comments

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/corvik_config/value.h"
#include "internal/corvik_errors/result.h"

namespace corvik::config {

enum class Format { kJson, kToml, kYaml, kProperties, kHcl };

inline constexpr std::array<std::string_view, 8> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl"};

// The format an extension selects; nothing for an unsupported one.
std::optional<Format> formatForExtension(std::string_view extension);

// Parses a whole file's text. Failures name the format and, where the parser knows it, the line.
Result<Value::Map> parseConfigText(std::string_view text, Format format);

Result<Value::Map> parseJson(std::string_view text);
Result<Value::Map> parseToml(std::string_view text);
Result<Value::Map> parseYaml(std::string_view text);
Result<Value::Map> parseProperties(std::string_view text);
Result<Value::Map> parseHcl(std::string_view text);

// config.dir as an absolute directory: a leading "$HOME" becomes the home directory, any other
// leading "$NAME" (up to the first "/") the value of that environment variable; relative paths are
// taken against the working directory.
std::filesystem::path resolveConfigDir(std::string_view configured);

// The first existing "config.<ext>" in dir, in the order of kExtensions. A missing file fails
// with `Config File "config" Not Found in "[<dir>]"`.
Result<std::filesystem::path> findConfigFile(const std::filesystem::path& dir);

// Finds the file in config.dir, reads and parses it, and replaces the store's file layer with it.
Status loadConfigFile();

}  // namespace corvik::config
