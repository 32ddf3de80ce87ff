#include "platform/opener.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.h"
#include "platform/spawn.h"

namespace platform {

namespace {
constexpr std::string_view kOpener = "xdg-open";
}  // namespace

// The folder opener is never run through a shell, so the path given to it cannot turn into a
// command.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

common::Status open_in_explorer(const std::filesystem::path& dir) {
  auto opener = find_on_path(kOpener);
  if (!opener) return common::fail(common::os_error_text(ENOENT));
  // Openers end as soon as they handed the folder on; the set reaps each one as it ends.
  static DetachedChildren children;
  auto started = children.spawn(*opener, {dir.string()}, dir);
  if (!started) return std::move(started).take_error();
  return {};
}

}  // namespace platform
