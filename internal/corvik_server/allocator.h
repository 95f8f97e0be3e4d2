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

// Trims the allocator after requests that read or wrote much, on a thread of its own and at most
// once per interval. The first request after a quiet interval is followed by a trim at once;
// those within the interval by one trim at its end, so the last request of a burst is covered
// too. A trim walks every arena under its lock and the next requests fault the pages in again,
// hence the bound.
class AllocatorTrimmer {
 public:
  using Trim = std::function<void()>;

  explicit AllocatorTrimmer(std::chrono::milliseconds interval, Trim trim = trimAllocator);
  // Ends the thread; a trim still due is dropped.
  ~AllocatorTrimmer();
  AllocatorTrimmer(const AllocatorTrimmer&) = delete;
  AllocatorTrimmer& operator=(const AllocatorTrimmer&) = delete;

  // A request that left much freed memory is done; returns at once.
  void requestDone();

 private:
  void run();

  const std::chrono::milliseconds interval_;
  const Trim trim_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;       // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace corvik::server
