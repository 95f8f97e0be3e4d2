/*
 * Copies files and directory trees with POSIX calls, every mode written being chosen by the
 * CopyModes pair the caller passes. copyFile reads and writes through descriptors held by Fd, so
 * each early return closes them; copyDir walks one level, recursing into subdirectories and
 * collecting failures instead of stopping. makeDirs creates missing parents for both,
 * copyFuncForPath picks one of them by the source's type, and joinBelow confines archive names to
 * a base directory.
 */
#include "backup/fs_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvik::backup {

namespace {

Error errnoError(const std::string& what, const fs::path& path, int err) {
  return Error(what + " " + path.string() + ": " + std::strerror(err));
}

// Owns one descriptor and closes it when destroyed unless released; copying is deleted so a
// descriptor is never closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Lets copyFile close the output itself and report close's error, which the destructor would
  // drop.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Creates `dir` and its missing parents, recursing to the top first; the empty parent of a
// relative path ends the recursion. An existing directory is accepted with its mode unchanged,
// while an existing non-directory fails.
Status makeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + dir.string() + ": not a directory");
  }
  if (Status parent = makeDirs(dir.parent_path(), mode); !parent.ok()) return parent;
  // EEXIST is tolerated in case the directory appeared after the stat; chmod follows because
  // mkdir's mode is reduced by the file-creation mask.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir", dir, errno);
  if (::chmod(dir.c_str(), mode) != 0) return errnoError("chmod", dir, errno);
  return {};
}

}  // namespace

CopyModes sameModes() {
  return {[](const fs::path&, const fs::path&, unsigned m) { return m; },
          [](unsigned m) { return m; }};
}

CopyModes privateModes() {
  return {[](const fs::path&, const fs::path&, unsigned) { return 0600u; },
          [](unsigned) { return 0700u; }};
}

Status copyFile(const fs::path& src, const fs::path& dst, const CopyModes& modes) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errnoError("open", src, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errnoError("stat", src, errno);
  // Parents get modes.dir(0755): 0755 under sameModes, 0700 under privateModes.
  if (Status parents = makeDirs(dst.parent_path(), modes.dir(0755)); !parents.ok()) return parents;
  // The 07777 mask keeps permission, setuid, setgid and sticky bits and drops the file-type bits.
  const unsigned mode = modes.file(src, dst, st.st_mode & 07777);
  // Created without any access for others; the chosen mode is set once the file is ours.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return errnoError("open", dst, errno);
  // fchmod is not reduced by the file-creation mask, and it also resets the mode of a file that
  // already existed.
  if (::fchmod(out.get(), mode) != 0) return errnoError("chmod", dst, errno);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    // A read or write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read", src, errno);
    if (n == 0) break;
    size_t off = 0;
    // write may take fewer bytes than asked, so the rest of the chunk is written from `off`
    // onward.
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errnoError("write", dst, errno);
      off += static_cast<size_t>(w);
    }
  }
  if (::close(out.release()) != 0) return errnoError("close", dst, errno);
  return {};
}

Status copyDir(const fs::path& src, const fs::path& dst, const CopyModes& modes) {
  std::error_code ec;
  auto srcStatus = fs::status(src, ec);
  if (ec) return Error("stat " + src.string() + ": " + ec.message());
  if (!fs::is_directory(srcStatus)) return Error(src.string() + " is not a directory");
  const unsigned dirMode = modes.dir(static_cast<unsigned>(srcStatus.permissions()) & 07777);
  // An existing destination keeps its own mode; dirMode applies only to directories created here.
  if (!fs::exists(dst, ec)) {
    if (Status made = makeDirs(dst, dirMode); !made.ok()) return made;
  }
  std::string failures;
  fs::directory_iterator it(src, ec);
  if (ec) return Error("read dir " + src.string() + ": " + ec.message());
  for (const auto& entry : it) {
    const fs::path to = dst / entry.path().filename();
    // A link is copied as the file it points to, never walked as a directory.
    auto linkStatus = entry.symlink_status(ec);
    // When the link status cannot be read the entry is tried as a file, so the error surfaces from
    // copyFile.
    Status st = !ec && fs::is_directory(linkStatus) ? copyDir(entry.path(), to, modes)
                                                    : copyFile(entry.path(), to, modes);
    if (!st.ok()) {
      failures += st.error().text();
      if (failures.back() != '\n') failures += '\n';
    }
  }
  if (!failures.empty()) return Error(failures);
  return {};
}

Result<CopyFunc> copyFuncForPath(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return Error("stat " + path.string() + ": " + ec.message());
  if (fs::is_directory(st)) return CopyFunc(copyDir);
  return CopyFunc(copyFile);
}

std::optional<fs::path> joinBelow(const fs::path& base, const fs::path& path) {
  // relative_path drops any root, so "/etc/x" lands at base/"etc/x"; "a/../../b" normalizes to
  // "../b" and yields nothing; "" and "." yield base itself.
  fs::path rel = path.relative_path().lexically_normal();
  if (rel.empty() || rel == ".") return base;
  if (*rel.begin() == "..") return std::nullopt;
  return base / rel;
}

}  // namespace corvik::backup
