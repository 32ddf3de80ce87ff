#include "alloc_counter.h"

#include <atomic>
#include <cstddef>

// glibc's own entry points, which the definitions below wrap.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
}

namespace {
std::atomic<uint64_t> counted{0};
thread_local uint64_t counted_here = 0;

void count_allocation() {
  counted.fetch_add(1, std::memory_order_relaxed);
  ++counted_here;
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  count_allocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  count_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  count_allocation();
  return __libc_realloc(pointer, size);
}
}

namespace bench_alloc {
uint64_t allocations() { return counted.load(std::memory_order_relaxed); }
uint64_t thread_allocations() { return counted_here; }
}  // namespace bench_alloc
