#include "common/thread_name.h"

#include <pthread.h>

#include <fmt/format.h>
#include <atomic>

namespace common {
namespace {

std::string& slot() {
  thread_local std::string name;
  return name;
}

}  // namespace

void set_thread_name(std::string_view name) {
  slot() = std::string(name);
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

}  // namespace common
