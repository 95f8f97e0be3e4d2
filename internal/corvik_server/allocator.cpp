#include "internal/corvik_server/allocator.h"

#include <malloc.h>

namespace corvik::server {

namespace {
// Blocks from this size up are mapped on their own and unmapped when freed.
constexpr int kMmapThreshold = 128 * 1024;
// Free memory above this at the top of a heap is given back at once.
constexpr int kTrimThreshold = 128 * 1024;
// Small blocks go through each thread's cache first, so few arenas cost little contention.
constexpr int kArenas = 2;
}  // namespace

void limitAllocatorRetention() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace corvik::server
