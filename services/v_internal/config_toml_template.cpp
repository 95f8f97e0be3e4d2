/*
 * Manages the config.toml template on disk with POSIX calls. path() resolves the configured
 * location and writes the default when nothing is there, and read() and replace() both go through
 * path() first. New content is always written and synced to a mkstemp file beside the target. It
 * is then linked into place for the default or renamed over the target for a replacement, and the
 * temporary name is removed on each failure.
 */
#include "services/v_internal/config_toml_template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/corvik_logs/log.h"
#include "internal/utils/fs.h"

namespace corvik::services::v_internal {

namespace fs = std::filesystem;

namespace {

// Must be called right after the failing call: it reads errno, which close or unlink would
// overwrite.
Error errnoError(const std::string& what, const std::string& path) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Writes `text` to a fresh file beside `path` with `mode`; its name is returned for the caller to
// move into place (or remove).
Result<std::string> writeTemp(const std::string& path, const std::string& text, unsigned mode) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return errnoError("create", tmp);
  auto failed = [&](const char* what) {
    Error e = errnoError(what, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // mkstemp creates the file readable only by its owner, so the wanted mode is set explicitly.
  if (::fchmod(fd, mode) != 0) return failed("chmod");
  size_t done = 0;
  // write may store fewer bytes than asked and the loop resumes at done; for example, 100 bytes
  // written of 300 leaves 200 for the next call, and EINTR retries the same call.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0) {
    Error e = errnoError("close", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return tmp;
}

// Puts the default template at `path` unless a file appeared there meanwhile: a link never
// replaces an existing name, so a concurrent replace is never overwritten by the default.
Status createDefault(const std::string& path) {
  auto tmp = writeTemp(path, kDefaultConfigToml, kConfigTomlFileMode);
  if (!tmp.ok()) return tmp.error();
  int rc = ::link(tmp->c_str(), path.c_str());
  // errno is saved first because the unlink of the temporary name below may change it.
  int linkErrno = errno;
  ::unlink(tmp->c_str());
  // EEXIST means some file already sits at path; it is kept and counts as success.
  if (rc != 0 && linkErrno != EEXIST) {
    errno = linkErrno;
    return errnoError("link", path);
  }
  return {};
}

Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errnoError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<std::string> ConfigTomlTemplate::path() const {
  const char* setting = "products.zul.configTomlTemplatePath";
  if (configured_.empty()) {
    std::string text = fmt::format("{} must be set", setting);
    log::error().msg(text);
    return fail(text);
  }
  std::error_code ec;
  fs::path abs = fs::absolute(configured_, ec);
  if (ec) {
    log::error().err(ec.message()).msg("cannot get abspath for " + configured_);
    return fail(ec.message());
  }
  // With configured "conf/../cfg/config.toml" and working directory /srv, p becomes
  // "/srv/cfg/config.toml".
  std::string p = abs.lexically_normal().string();
  struct stat st {};
  // An existing entry is accepted as soon as stat succeeds; only ENOENT leads to creation, and
  // other errors such as a denied search fail.
  if (::stat(p.c_str(), &st) == 0) return p;
  if (errno != ENOENT) {
    Error e = errnoError("stat", p);
    log::error().err(e).msg("Cannot check if the global config.toml exists at " + p);
    return e;
  }
  log::warn().str("path", p).msg(
      "Cannot find config.toml at specified path, creating a new default one.");
  std::string dir = abs.lexically_normal().parent_path().string();
  if (Status st2 = utils::createDirIfNotExists(dir); !st2.ok()) return st2.error();
  if (Status st2 = createDefault(p); !st2.ok()) {
    log::error().err(st2.error()).msg("Cannot initialize the global config.toml file at " + p);
    return st2.error();
  }
  return p;
}

Result<std::string> ConfigTomlTemplate::read() const {
  auto p = path();
  if (!p.ok()) return p.error();
  log::debug().str("path", *p).msg("Reading config.toml");
  auto text = readWhole(*p);
  if (!text.ok()) log::error().err(text.error()).msg("Cannot read config.toml");
  return text;
}

Status ConfigTomlTemplate::replace(const std::string& text) const {
  auto p = path();
  if (!p.ok()) return p.error();
  log::debug().str("path", *p).msg("Writing config.toml");
  // The replacement keeps the mode of the file it replaces.
  unsigned mode = kConfigTomlFileMode;
  struct stat st {};
  // The & 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits
  // that stat also reports.
  if (::stat(p->c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto tmp = writeTemp(*p, text, mode);
  // rename replaces the target in one step; if it fails, the temporary name is removed and the
  // error joins the write failures below.
  if (tmp.ok() && ::rename(tmp->c_str(), p->c_str()) != 0) {
    Error e = errnoError("rename", *p);
    ::unlink(tmp->c_str());
    tmp = e;
  }
  if (!tmp.ok()) {
    log::error().err(tmp.error()).msg("Cannot write config.toml");
    return tmp.error();
  }
  return {};
}

}  // namespace corvik::services::v_internal
