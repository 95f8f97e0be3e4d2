#include "internal/utils/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

int writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

Status writePrivateFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + path + ": " + strerror(errno));
  ::fchmod(fd, 0600);  // an older file may have had a wider mode
  if (int err = writeAll(fd, text); err != 0) {
    ::close(fd);
    return fail("cannot write " + path + ": " + strerror(err));
  }
  if (::close(fd) != 0) return fail("cannot write " + path + ": " + strerror(errno));
  return {};
}

std::string lastElement(std::string_view text, std::string_view separator) {
  if (separator.empty()) return std::string(text);
  size_t pos = text.rfind(separator);
  if (pos == std::string_view::npos) return std::string(text);
  return std::string(text.substr(pos + separator.size()));
}

}  // namespace corvik::utils
