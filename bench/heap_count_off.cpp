// No counting hook: the allocator is left alone, for instruction counts.
#include "heap_count.h"

namespace bench {

bool heap_counted() {
  return false;
}

HeapCounts heap_counts() {
  return {};
}

}  // namespace bench
