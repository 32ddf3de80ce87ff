#pragma once
// Counts the heap allocations of the whole process (malloc, calloc, realloc and the C++ operators
// on top of them) through a malloc hook linked into the benchmark: the frame path is meant to
// allocate nothing per frame once it runs steadily, and this tells how far it is from that.

#include <cstdint>

namespace bench_alloc {

// Allocations made since the process started, by every thread.
uint64_t allocations();
// Those made by the calling thread.
uint64_t thread_allocations();

}  // namespace bench_alloc
