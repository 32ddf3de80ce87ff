#include "support/threads.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/eventually.h"

namespace test_support {

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

size_t threads_named(pid_t pid, std::string_view prefix) {
  const auto names = thread_names(pid);
  return static_cast<size_t>(
      std::count_if(names.begin(), names.end(), [&](const std::string& name) { return name.starts_with(prefix); }));
}

bool threads_become(pid_t pid, std::string_view prefix, size_t count) {
  return eventually([&] { return threads_named(pid, prefix) == count; });
}

}  // namespace test_support
