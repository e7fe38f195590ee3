// Heap counts of the whole process: every allocation made through malloc and
// its family (operator new included), in the programs linked with
// heap_count.cpp. Sizes are what the allocator hands out (malloc_usable_size).
#pragma once

#include <cstdint>

namespace bench {

struct HeapCounts {
  uint64_t allocations = 0;      // blocks handed out so far
  uint64_t allocated_bytes = 0;  // their bytes, summed
  int64_t live_bytes = 0;        // bytes handed out and not freed yet
};

// False in a program built without the counting hook (heap_count_off.cpp).
bool heap_counted();
HeapCounts heap_counts();

}  // namespace bench
