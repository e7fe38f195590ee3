// Counts every block the C library's allocator hands out, by replacing malloc
// and its family with functions that call glibc's own (__libc_malloc, ...) and
// keep the counts. glibc supports replacing malloc this way; operator new
// calls malloc, so C++ allocations are counted too.
#include "heap_count.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> allocated_bytes{0};
std::atomic<int64_t> live_bytes{0};

void* handed_out(void* block) {
  if (block != nullptr) {
    const std::size_t size = malloc_usable_size(block);
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    live_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  }
  return block;
}

void given_back(void* block) {
  if (block != nullptr)
    live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)),
                         std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  return handed_out(__libc_malloc(size));
}

void free(void* block) noexcept {
  given_back(block);
  __libc_free(block);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  return handed_out(__libc_calloc(count, size));
}

// A block that grows or shrinks counts as one given back and one handed out.
void* realloc(void* block, std::size_t size) noexcept {
  const std::size_t before = block != nullptr ? malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr) return nullptr;
  live_bytes.fetch_sub(static_cast<int64_t>(before), std::memory_order_relaxed);
  return handed_out(moved);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return handed_out(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return handed_out(__libc_memalign(alignment, size));
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *block = handed_out(p);
  return 0;
}

void* valloc(std::size_t size) noexcept {
  return handed_out(__libc_memalign(static_cast<std::size_t>(getpagesize()), size));
}

}  // extern "C"

namespace bench {

bool heap_counted() {
  return true;
}

HeapCounts heap_counts() {
  HeapCounts counts;
  counts.allocations = allocations.load(std::memory_order_relaxed);
  counts.allocated_bytes = allocated_bytes.load(std::memory_order_relaxed);
  counts.live_bytes = live_bytes.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace bench
