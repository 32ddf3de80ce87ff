#pragma once
// Threads of a process as /proc lists them. A joined thread can stay listed for a moment after the
// join returns (the kernel reaps its entry a little later), so a test that expects a thread gone
// waits for the count with `threads_become` rather than reading it once.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The names of the process's threads, as the system keeps them (their first 15 bytes).
std::vector<std::string> thread_names(pid_t pid);
// How many of the process's threads carry a name starting with `prefix`.
size_t threads_named(pid_t pid, std::string_view prefix);
// Whether the count of threads named with `prefix` becomes `count` within the hang guard.
bool threads_become(pid_t pid, std::string_view prefix, size_t count);

}  // namespace test_support
