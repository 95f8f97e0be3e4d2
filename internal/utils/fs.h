#pragma once

#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"

namespace corvik::utils {

// Mode of every directory createDirIfNotExists creates.
inline constexpr unsigned kFilePermissionsDefault = 0755;
// Mode of the per-system key files.
inline constexpr unsigned kFilePermissionsSshKey = 0600;

// Creates the path with its missing parents (mode 0755) only when it does not exist; logs
// "Cannot create dir <path>" on failure. An existing path, directory or not, is success.
Status createDirIfNotExists(const std::string& path);

// The directory exists afterwards with mode 0700, whatever mode it had: it holds private files.
// Missing parents are made as createDirIfNotExists makes them.
Status createPrivateDir(const std::string& path);

// Writes all of `bytes` to `fd`, again after an interruption: 0, or the errno of the failed
// write.
int writeAll(int fd, std::string_view bytes);

// Replaces the file's content with `text` in mode 0600, whatever mode an older file had; fails
// with "cannot create <path>: <why>" or "cannot write <path>: <why>".
Status writePrivateFile(const std::string& path, std::string_view text);

// The last piece of `text` split at every `separator`; the whole text when it holds none.
std::string lastElement(std::string_view text, std::string_view separator);

}  // namespace corvik::utils
