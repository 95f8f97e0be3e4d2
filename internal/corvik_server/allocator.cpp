#include "internal/corvik_server/allocator.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace corvik::server {

namespace {
// Blocks from this size up are mapped on their own and unmapped when freed.
constexpr int kMmapThreshold = 128 * 1024;
// Free memory above this at the top of a heap is given back at once.
constexpr int kTrimThreshold = 128 * 1024;
}  // namespace

void limitAllocatorRetention() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  // No more arenas than threads that run at once: each handler thread of its own would otherwise
  // keep an arena with what its calls left.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace corvik::server
