#pragma once
// How the process's allocator gives memory back to the system.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvik::server {

// Called first in main, before any thread exists. glibc's defaults keep what large request bodies
// and answers used: the threshold above which a block is mapped on its own rises to the largest
// block freed so far (so a 31 MiB body stays in the heap once one was freed), and each of up to
// 8 arenas per core (one per busy handler thread) keeps its free memory. Fixed thresholds and one
// arena per core make large blocks go back to the system when freed and the rest be trimmed.
void limitAllocatorRetention();

// Gives the free pages inside every arena back to the system (malloc_trim). glibc returns only
// the free top of a heap by itself: a request that built a large answer from many small blocks
// (rows, records, messages) leaves its arena as large as it grew once anything later was
// allocated above them.
void trimAllocator();

// Trims the allocator, on a thread of its own, once requests that read or wrote much are done and
// the server is idle: none of them for a quiet time and no request running; and once more after
// ten quiet times, for what was freed in an arena after the trim had passed it (a long trim,
// background routines). Not while requests run: a trim walks every arena under its lock and gives
// back page by page, and with the heap of 64 concurrent large answers it took seconds, stalling
// every allocation in the arena it held; what a busy server keeps is reused by its next requests.
class AllocatorTrimmer {
 public:
  using Idle = std::function<bool()>;
  using Trim = std::function<void()>;

  // `idle` tells whether no request runs.
  AllocatorTrimmer(std::chrono::milliseconds quiet, Idle idle, Trim trim = trimAllocator);
  // Ends the thread; a trim still due is dropped.
  ~AllocatorTrimmer();
  AllocatorTrimmer(const AllocatorTrimmer&) = delete;
  AllocatorTrimmer& operator=(const AllocatorTrimmer&) = delete;

  // A request that left much freed memory is done; returns at once.
  void requestDone();

 private:
  void run();

  const std::chrono::milliseconds quiet_;
  const Idle idle_;
  const Trim trim_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point lastDone_;  // guarded by mu_
  bool due_ = false;                                // guarded by mu_
  bool followUp_ = false;                           // guarded by mu_: the trim due is the second
  bool stopping_ = false;                           // guarded by mu_
  std::thread thread_;
};

}  // namespace corvik::server
