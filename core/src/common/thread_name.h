#pragma once
// Thread names as logs show them.

#include <string>
#include <string_view>

namespace common {

// Names the calling thread (also for the operating system, cut to its 15-byte limit).
void set_thread_name(std::string_view name);

// The name given with set_thread_name, or "ThreadId(N)" with a process-unique N.
const std::string& thread_name();

// The name given with set_thread_name (at most 127 bytes), or "" for a thread Core did not name.
// Safe in a signal handler: it reads a plain per-thread buffer.
const char* given_thread_name() noexcept;

}  // namespace common
