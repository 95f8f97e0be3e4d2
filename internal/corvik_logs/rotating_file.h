#pragma once
// The size-rotated log file (corvik.log in logs.dir).
//
// The file is opened on the first write: an existing file is appended to unless that write would
// bring it to the maximum size or beyond, in which case it is rotated first. Before a write that
// would make the file larger than the maximum, it is renamed to
//   corvik-<UTC yyyy-mm-ddTHH-MM-SS.mmm>.log
// and a new corvik.log is created with the old file's mode. A single line longer than the maximum
// is refused. After each rotation (and on first open) a background pass removes rotated files
// beyond maxBackups (a file and its .gz count once) and older than maxAgeDays, judged by the time
// in their names, then gzips the remaining uncompressed ones when compress is set. Writes and
// rotation are serialised by one lock; one clean-up pass runs at a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/corvik_logs/log.h"
#include "internal/timing/clock.h"

namespace corvik::log {

// The rotation settings as the settings store gives them (logs.dir, logs.maxSize in megabytes,
// logs.maxBackups, logs.maxAge in days, logs.compress); 0 keeps all / means 100 MB for the size.
struct FileOptions {
  std::string dir;
  int64_t maxSizeMB = 1000;
  int64_t maxBackups = 15;
  int64_t maxAgeDays = 60;
  bool compress = true;
};

class RotatingFile final : public Writer {
 public:
  struct Options {
    std::filesystem::path dir;
    std::string fileName = "corvik.log";
    int64_t maxSizeBytes = 0;  // 0: 100 MB
    int64_t maxBackups = 0;    // 0: keep all
    int64_t maxAgeDays = 0;    // 0: keep all
    bool compress = false;
    timing::ClockPtr clock;  // null: the system clock
  };
  static Options fromFileOptions(const FileOptions& file);

  explicit RotatingFile(Options options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // log::Writer
  Status write(std::string_view line) override;

  std::filesystem::path path() const { return opts_.dir / opts_.fileName; }
  // The rotated name for a rotation at `t`.
  std::string backupName(std::chrono::system_clock::time_point t) const;

  // Blocks until no clean-up pass is pending or running.
  void waitForCleanupForTest();

 private:
  Status openExistingOrNew(size_t writeLen);
  Status openNew();
  Status rotate();
  void requestCleanup();
  void cleanupLoop();
  void cleanupOnce();
  int64_t maxSize() const;
  std::chrono::system_clock::time_point now() const;

  Options opts_;
  std::string stem_;  // file name without its extension
  std::string ext_;   // ".log"

  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex cleanupMu_;
  std::condition_variable cleanupCv_;
  bool cleanupPending_ = false;
  bool cleanupRunning_ = false;
  std::atomic<bool> stopping_{false};  // also ends a compression under way
  std::thread cleanupThread_;          // started on the first request, last so it stops first
};

}  // namespace corvik::log
