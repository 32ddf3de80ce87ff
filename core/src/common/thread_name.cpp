#include "common/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstring>

namespace common {
namespace {

std::string& slot() {
  thread_local std::string name;
  return name;
}

// A trivial per-thread array: reading it never allocates or runs a constructor.
thread_local char given_name[128];

}  // namespace

void set_thread_name(std::string_view name) {
  slot() = std::string(name);
  const size_t length = std::min(name.size(), sizeof given_name - 1);
  std::memcpy(given_name, name.data(), length);
  given_name[length] = '\0';
  // The main thread's system name is the process name that ps and top show: it keeps the
  // executable's name, and only the logs call it by the given one.
  if (::syscall(SYS_gettid) == ::getpid()) return;
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& thread_name() {
  auto& name = slot();
  if (name.empty()) {
    static std::atomic<uint64_t> next_id{1};
    name = fmt::format("ThreadId({})", next_id.fetch_add(1));
  }
  return name;
}

const char* given_thread_name() noexcept { return given_name; }

}  // namespace common
