#include "internal/utils/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/corvik_logs/log.h"

namespace corvik::utils {

Status createDirIfNotExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  // Create each missing level with the fixed mode, independent of the process's umask.
  std::string current;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    current = path.substr(0, next);
    pos = next + 1;
    if (current.empty()) continue;
    if (::mkdir(current.c_str(), kFilePermissionsDefault) == 0) {
      ::chmod(current.c_str(), kFilePermissionsDefault);
    } else if (errno != EEXIST) {
      Error e("mkdir " + current + ": " + strerror(errno));
      log::error().err(e).msg("Cannot create dir " + path);
      return e;
    }
  }
  return {};
}

Status createPrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return fail("mkdir " + path + ": " + strerror(errno));
    if (Status st = createDirIfNotExists(path); !st.ok()) return st;
  }
  if (::chmod(path.c_str(), 0700) != 0) return fail("chmod " + path + ": " + strerror(errno));
  return {};
}

std::string lastElement(std::string_view text, std::string_view separator) {
  if (separator.empty()) return std::string(text);
  size_t pos = text.rfind(separator);
  if (pos == std::string_view::npos) return std::string(text);
  return std::string(text.substr(pos + separator.size()));
}

}  // namespace corvik::utils
