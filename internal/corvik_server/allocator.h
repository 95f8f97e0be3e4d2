#pragma once
// How the process's allocator gives memory back to the system.

namespace corvik::server {

// Called first in main, before any thread exists. glibc's defaults keep what large request bodies
// and answers used: the threshold above which a block is mapped on its own rises to the largest
// block freed so far (so a 31 MiB body stays in the heap once one was freed), and each of up to
// 8 arenas per core (one per busy handler thread) keeps its free memory. Fixed thresholds and one
// arena per core make large blocks go back to the system when freed and the rest be trimmed.
void limitAllocatorRetention();

}  // namespace corvik::server
