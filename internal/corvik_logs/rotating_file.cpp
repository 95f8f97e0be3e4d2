/*
 * Appends log lines to one file and, before a write would take it past the maximum size, renames
 * it to a backup named with the UTC time in milliseconds and starts a new one. write() holds mu_
 * across opening, rotating and writing. Opening the file for the first write and every rotation
 * call requestCleanup(), which starts the clean-up thread on first use and wakes it through
 * cleanupMu_ and cleanupCv_. Each pass finds backups again by parsing the time that formatTime put
 * in their names, then deletes or gzips them. The destructor sets stopping_, which ends the loop
 * and any compression under way, before it joins the thread and closes the file.
 */
#include "internal/corvik_logs/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

namespace corvik::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSize = 100 * kMegabyte;
constexpr std::string_view kGzSuffix = ".gz";
constexpr size_t kTimeTextLength = 23;  // 2006-01-02T15-04-05.000

// Example of the text: "cannot open rotated log <path>: No such file or directory", with code
// kUnavailable.
Error sysError(std::string_view what, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), strerror(err)),
               ErrorCode::kUnavailable);
}

// Works like mkdir -p: each prefix of dir is created in turn. A component that already exists
// (EEXIST) is passed over, and any other failure stops at the prefix that failed. The 0744 mode is
// still subject to the umask.
Status mkdirAll(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // The empty start and the root component are skipped, so an absolute path begins creating at
    // its first real directory.
    if (partial.empty() || part == "/") continue;
    if (mkdir(partial.c_str(), 0744) != 0 && errno != EEXIST) {
      return sysError("cannot create log directory", partial, errno);
    }
  }
  return {};
}

std::string formatTime(system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // C++ division truncates toward zero, so a time before the epoch gives a negative remainder. For
  // example, ms = -1500 gives secs -1 and millis -500, which are corrected to secs -2 and millis
  // 500, i.e. 23:59:58.500.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  // strftime writes 19 characters and ".%03d" adds 4, which gives the 23 that kTimeTextLength and
  // parseTime expect.
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%03d", millis);
  return buf;
}

// Parses the time written by formatTime; false for any other text.
bool parseTime(std::string_view text, system_clock::time_point* out) {
  // Only the length and the shape are checked. Digits are not range-checked, and timegm normalises
  // out-of-range fields (a month of 13 rolls into the next year) instead of refusing them.
  if (text.size() != kTimeTextLength) return false;
  // 'd' stands for any digit; every other character must match literally.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    // Safe without checks because the shape loop already proved that every position read here is a
    // digit.
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  time_t secs = timegm(&tm);
  *out = system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// Compresses `src` into `dst` and removes `src`; gives up (removing `dst`) when `stop` is set.
Status gzipFile(const fs::path& src, const fs::path& dst, const std::atomic<bool>& stop) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("cannot open rotated log", src, errno);
  struct stat st {};
  mode_t mode = fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  // O_TRUNC lets a leftover partial .gz from an interrupted pass be overwritten. The new file
  // carries the source's permission bits, or 0644 when fstat fails.
  int outFd = open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (outFd < 0) {
    int err = errno;
    close(in);
    return sysError("cannot create compressed log", dst, err);
  }
  // zlib's gzclose closes the descriptor it was given. Only when gzdopen fails does the code close
  // outFd itself.
  gzFile gz = gzdopen(outFd, "wb");
  if (!gz) {
    close(outFd);
    close(in);
    unlink(dst.c_str());
    return Error("cannot start gzip for " + dst.string(), ErrorCode::kInternal);
  }
  std::vector<char> buf(64 * 1024);
  Status result;
  while (true) {
    // Stop is checked before each 64 KiB block, so shutdown waits for at most one read and
    // compressed write.
    if (stop.load(std::memory_order_relaxed)) {
      result = Error("compression of " + src.string() + " stopped", ErrorCode::kInterrupted);
      break;
    }
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = sysError("cannot read rotated log", src, errno);
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of bytes it consumed; any shorter count is treated as a failure.
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      result = Error("cannot write " + dst.string(), ErrorCode::kInternal);
      break;
    }
  }
  close(in);
  // gzclose flushes the last compressed data, so it can fail. It overrides the result only when
  // nothing failed earlier.
  if (gzclose(gz) != Z_OK && result.ok()) {
    result = Error("cannot finish " + dst.string(), ErrorCode::kInternal);
  }
  // On any failure the partial .gz is removed and the source kept, so a later pass can try again.
  if (!result.ok()) {
    unlink(dst.c_str());
    return result;
  }
  // The source goes only after the .gz is complete, so at every point one full copy exists.
  if (unlink(src.c_str()) != 0) return sysError("cannot remove rotated log", src, errno);
  return {};
}

// Clean-up runs on its own thread with no caller to return to, so its errors can only go to
// stderr.
void report(const Status& st) {
  if (!st.ok()) fprintf(stderr, "log file clean-up: %s\n", st.error().text().c_str());
}

}  // namespace

// Negative settings are clamped to 0, which means default size or keep all. For example, maxSizeMB
// 5 becomes 5 × 1048576 = 5242880 bytes.
RotatingFile::Options RotatingFile::fromFileOptions(const FileOptions& file) {
  Options o;
  o.dir = file.dir;
  o.maxSizeBytes = std::max<int64_t>(file.maxSizeMB, 0) * kMegabyte;
  o.maxBackups = std::max<int64_t>(file.maxBackups, 0);
  o.maxAgeDays = std::max<int64_t>(file.maxAgeDays, 0);
  o.compress = file.compress;
  return o;
}

// For "corvik.log", stem_ is "corvik" and ext_ is ".log". Clean-up relies on these to recognise
// backup names.
RotatingFile::RotatingFile(Options options) : opts_(std::move(options)) {
  fs::path name(opts_.fileName);
  stem_ = name.stem().string();
  ext_ = name.extension().string();
}

RotatingFile::~RotatingFile() {
  {
    // stopping_ is set under cleanupMu_ so the loop cannot check its predicate, miss this notify,
    // and then sleep forever.
    std::lock_guard lock(cleanupMu_);
    stopping_.store(true);
  }
  cleanupCv_.notify_all();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  if (fd_ >= 0) close(fd_);
}

int64_t RotatingFile::maxSize() const {
  return opts_.maxSizeBytes > 0 ? opts_.maxSizeBytes : kDefaultMaxSize;
}

system_clock::time_point RotatingFile::now() const {
  return opts_.clock ? opts_.clock->now() : system_clock::now();
}

// The result is stem, "-", the 23-character UTC time and the extension. cleanupOnce checks exactly
// this layout when it collects backups.
std::string RotatingFile::backupName(system_clock::time_point t) const {
  return stem_ + "-" + formatTime(t) + ext_;
}

// Example with maxSize 100 and size_ 90: a 10-byte line is appended (100 is not above 100), but an
// 11-byte line rotates first. size_ counts the size at open plus this object's writes, not bytes
// added to the file by others.
Status RotatingFile::write(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<int64_t>(line.size());
  // Even an empty file could not hold such a line, so rotating would not help. It is refused
  // before the file is touched.
  if (len > maxSize()) {
    return fail(fmt::format("write length {} exceeds maximum file size {}", len, maxSize()),
                ErrorCode::kInvalidArgument);
  }
  if (fd_ < 0) {
    Status st = openExistingOrNew(line.size());
    if (!st.ok()) return st;
  }
  if (size_ + len > maxSize()) {
    Status st = rotate();
    if (!st.ok()) return st;
  }
  // Loops over short writes. size_ advances per piece, so a failure midway leaves it matching what
  // actually reached the file.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("cannot write log file", path(), errno);
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status RotatingFile::openExistingOrNew(size_t writeLen) {
  // Requested before any outcome is known, so old backups are handled even when opening fails.
  requestCleanup();
  struct stat st {};
  if (stat(path().c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return sysError("cannot examine log file", path(), errno);
  }
  // This check uses >= where write() uses >, so an existing file that the line would fill exactly
  // is rotated first.
  if (st.st_size + static_cast<int64_t>(writeLen) >= maxSize()) return rotate();
  int fd = open(path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // openNew renames the file it could not open aside as a backup and creates a fresh one.
  if (fd < 0) return openNew();  // start afresh beside an unusable file
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Status RotatingFile::openNew() {
  Status made = mkdirAll(opts_.dir);
  if (!made.ok()) return made;
  const fs::path current = path();
  mode_t mode = 0644;
  struct stat st {};
  bool existed = stat(current.c_str(), &st) == 0;
  // The new file takes the old one's permission bits; otherwise it gets 0644.
  if (existed) {
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite each other's file.
    auto t = now();
    fs::path rotated;
    // Probes t, t+1 ms, and onward, at most 1000 times. A name is also taken when its .gz exists,
    // since clean-up may already have compressed an earlier backup of that name.
    for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
      rotated = opts_.dir / backupName(t);
      std::error_code ec;
      if (!fs::exists(rotated, ec) && !fs::exists(rotated.string() + std::string(kGzSuffix), ec)) {
        break;
      }
    }
    if (rename(current.c_str(), rotated.c_str()) != 0) {
      return sysError("cannot rename log file", current, errno);
    }
  }
  int fd = open(current.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("cannot open new log file", current, errno);
  // open's mode is masked by the umask, so the old file's bits are applied again explicitly.
  if (existed) fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return {};
}

Status RotatingFile::rotate() {
  // fd_ is reset first, so after a failed openNew the next write tries to open again.
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  Status st = openNew();
  requestCleanup();
  return st;
}

void RotatingFile::requestCleanup() {
  std::lock_guard lock(cleanupMu_);
  cleanupPending_ = true;
  // The thread starts on the first request. Setting cleanupPending_ while a pass runs makes one
  // more pass follow it, and several requests in between merge into that one.
  if (!cleanupThread_.joinable()) cleanupThread_ = std::thread(&RotatingFile::cleanupLoop, this);
  cleanupCv_.notify_all();
}

void RotatingFile::waitForCleanupForTest() {
  std::unique_lock lock(cleanupMu_);
  // Each pass ends with notify_all, which is what wakes this wait.
  cleanupCv_.wait(lock, [&] { return !cleanupPending_ && !cleanupRunning_; });
}

void RotatingFile::cleanupLoop() {
  std::unique_lock lock(cleanupMu_);
  while (true) {
    cleanupCv_.wait(lock, [&] { return cleanupPending_ || stopping_; });
    // stopping_ is checked before pending work, so a pass still pending at destruction is dropped.
    if (stopping_) return;
    cleanupPending_ = false;
    cleanupRunning_ = true;
    // The lock is released during the pass so requestCleanup(), which write() calls under mu_,
    // never waits for a scan or compression.
    lock.unlock();
    cleanupOnce();
    lock.lock();
    cleanupRunning_ = false;
    cleanupCv_.notify_all();
  }
}

void RotatingFile::cleanupOnce() {
  struct Backup {
    fs::path path;
    std::string base;  // the name without ".gz"
    system_clock::time_point time;
    bool compressed;
  };
  std::vector<Backup> backups;
  const std::string prefix = stem_ + "-";
  std::error_code ec;
  for (fs::directory_iterator it(opts_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    // The length check keeps a file named just ".gz" from giving an empty base.
    bool compressed = name.size() > kGzSuffix.size() && name.ends_with(kGzSuffix);
    std::string base = compressed ? name.substr(0, name.size() - kGzSuffix.size()) : name;
    // With stem "corvik" and ext ".log", a backup name is 7 + 23 + 4 = 34 characters long, plus
    // ".gz" when compressed.
    if (!base.starts_with(prefix) || !base.ends_with(ext_) ||
        base.size() != prefix.size() + kTimeTextLength + ext_.size()) {
      continue;
    }
    system_clock::time_point t;
    if (!parseTime(std::string_view(base).substr(prefix.size(), kTimeTextLength), &t)) continue;
    backups.push_back({it->path(), base, t, compressed});
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<const Backup*> keep;
  std::vector<const Backup*> remove;
  // Counts distinct bases, so a backup and its .gz count once. Newest first with maxBackups 2 and
  // files A, A.gz, B, C: A and A.gz give 1 and are kept, B gives 2 and is kept, C gives 3 and is
  // removed.
  if (opts_.maxBackups > 0) {
    std::set<std::string> preserved;
    for (const Backup& b : backups) {
      preserved.insert(b.base);
      (static_cast<int64_t>(preserved.size()) > opts_.maxBackups ? remove : keep).push_back(&b);
    }
  } else {
    for (const Backup& b : backups) keep.push_back(&b);
  }
  if (opts_.maxAgeDays > 0) {
    // For example, maxAgeDays 60 removes backups whose name time is more than 1440 hours before
    // now. Only backups the count kept are checked.
    const auto cutoff = now() - std::chrono::hours(24) * opts_.maxAgeDays;
    std::vector<const Backup*> young;
    for (const Backup* b : keep) (b->time < cutoff ? remove : young).push_back(b);
    keep.swap(young);
  }
  for (const Backup* b : remove) {
    // ENOENT is ignored because the file may already be gone.
    if (unlink(b->path.c_str()) != 0 && errno != ENOENT) {
      report(sysError("cannot remove old log", b->path, errno));
    }
  }
  if (!opts_.compress) return;
  for (const Backup* b : keep) {
    if (b->compressed) continue;
    Status st = gzipFile(b->path, b->path.string() + std::string(kGzSuffix), stopping_);
    // After a stop the pass ends quietly; the interrupted status is not reported.
    if (stopping_.load()) return;
    report(st);
  }
}

}  // namespace corvik::log
