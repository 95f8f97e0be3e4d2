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
constexpr int kFollowUpQuietFactor = 10;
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

AllocatorTrimmer::AllocatorTrimmer(std::chrono::milliseconds quiet, Idle idle, Trim trim)
    : quiet_(quiet), idle_(std::move(idle)), trim_(std::move(trim)) {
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
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    lastDone_ = std::chrono::steady_clock::now();
    // A follow-up waiting gives way to the trim after this request.
    wake = !due_ || followUp_;
    due_ = true;
    followUp_ = false;
  }
  if (wake) wake_.notify_one();
}

void AllocatorTrimmer::run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return due_ || stopping_; });
    if (stopping_) return;
    auto quiet = followUp_ ? quiet_ * kFollowUpQuietFactor : quiet_;
    if (std::chrono::steady_clock::now() < lastDone_ + quiet) {
      wake_.wait_until(lock, lastDone_ + quiet);
      continue;
    }
    if (!idle_()) {
      // Looked at again a few times per quiet time; only while a trim is due.
      wake_.wait_for(lock, quiet_ / 8);
      continue;
    }
    due_ = false;
    lock.unlock();
    trim_();
    lock.lock();
    if (due_) continue;  // a request was done meanwhile: its own trim comes next
    if (followUp_) {
      followUp_ = false;
    } else {
      followUp_ = true;
      due_ = true;
      lastDone_ = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace corvik::server
