#include "internal/corvik_server/allocator.h"

#include <malloc.h>

#include <algorithm>

namespace corvik::server {

namespace {
// Blocks from this size up are mapped on their own and unmapped when freed. Fixed, because glibc
// otherwise raises it to the largest block freed so far (a 31 MiB body keeps every later one in the
// heap); above the size of a served file and of an answer's write pieces, which would otherwise
// pay a fresh mapping and its page faults on every request.
constexpr int kMmapThreshold = 1024 * 1024;
// Free memory above this at the top of a heap is given back at once; twice the mapping threshold,
// so that one request's blocks do not shrink and grow the heap on every call.
constexpr int kTrimThreshold = 2 * 1024 * 1024;
}  // namespace

void limitAllocatorRetention() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  // No more arenas than threads that run at once: each handler thread of its own would otherwise
  // keep an arena with what its calls left.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

void trimAllocator() {
  malloc_trim(0);
}

AllocatorTrimmer::AllocatorTrimmer(std::chrono::milliseconds interval, Trim trim)
    : interval_(interval), trim_(std::move(trim)) {
  thread_ = std::thread([this] { run(); });
}

AllocatorTrimmer::~AllocatorTrimmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void AllocatorTrimmer::requestDone() {
  {
    std::lock_guard lock(mu_);
    if (due_) return;
    due_ = true;
  }
  wake_.notify_one();
}

void AllocatorTrimmer::run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return due_ || stopping_; });
    if (stopping_) return;
    due_ = false;
    lock.unlock();
    trim_();
    lock.lock();
    // Requests done from here on are covered by the next trim, once the interval is over.
    if (wake_.wait_for(lock, interval_, [&] { return stopping_; })) return;
  }
}

}  // namespace corvik::server
