#include "plugin/core/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "common/files.h"
#include "common/result.h"
#include "common/text.h"
#include "logger/log.h"
#include "plugin/core/registry.h"
#include "plugin/core/store_change_record.h"

namespace plugin::core::scan {
namespace {

namespace fs = std::filesystem;
using common::directory_at;
constexpr std::string_view kLogTarget = "core_lib::plugin::core::scan";

// Something is there, links followed.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A plugin record, or why the folder is left out (logged as a warning).
struct ReadOutcome {
  std::optional<ScannedPlugin> plugin;
  LeftOut left_out;
};

ReadOutcome read_plugin_outcome(const fs::path& dir, const fs::path& manifest_path) {
  ReadOutcome outcome;
  outcome.left_out.dir = dir;
  auto refuse = [&](std::string_view message, logger::Fields fields, std::string text) {
    logger::warn(kLogTarget, message, std::move(fields));
    outcome.left_out.reason = std::move(text);
    return std::move(outcome);
  };
  auto text = common::read_text_file(manifest_path);
  if (!text) {
    return refuse("[plugins] Failed to read manifest", {{"file", manifest_path}, {"err", text.error()}},
                  "Failed to read manifest: " + text.error());
  }
  auto manifest = read_plugin_manifest(*text);
  if (!manifest) {
    return refuse("[plugins] Invalid manifest JSON", {{"file", manifest_path}, {"err", manifest.error()}},
                  "Invalid manifest JSON: " + manifest.error());
  }
  outcome.left_out.id = manifest->id;
  auto entry = registry::resolve_plugin_path(dir, manifest->entry, "Entry script");
  if (!entry) {
    outcome.left_out.unsafe_entry = true;
    return refuse("[plugins] Invalid plugin entry path", {{"dir", dir}, {"err", entry.error()}}, entry.error());
  }
  if (!regular_file_at(*entry)) {
    return refuse("[plugins] Entry script not found in plugin dir", {{"dir", dir}, {"entry", manifest->entry}},
                  fmt::format("Entry script '{}' not found in plugin dir", manifest->entry));
  }
  outcome.plugin = ScannedPlugin{dir, std::move(*text), std::move(*manifest), std::move(*entry), false};
  return outcome;
}

}  // namespace

std::vector<ScannedPlugin> scan_roots(std::vector<fs::path> dirs, uint32_t max_depth, std::vector<LeftOut>* left_out) {
  std::vector<ScannedPlugin> out;
  for (const auto& dir : dirs) {
    if (auto made = common::create_dirs(dir); !made) {
      logger::warn(kLogTarget, "[plugins] Failed to create plugin dir", {{"dir", dir}, {"err", made.error()}});
    }
    if (!something_at(dir)) continue;
    scan_dir(dir, 0, max_depth, out, left_out);
  }
  return out;
}

void scan_dir(const fs::path& dir, uint32_t depth, uint32_t max_depth, std::vector<ScannedPlugin>& out,
              std::vector<LeftOut>* left_out) {
  if (depth > max_depth) return;
  // A folder with a manifest is a plugin, whatever the manifest turns out to be; its subfolders
  // are never searched.
  auto manifest = dir / "manifest.json";
  if (something_at(manifest)) {
    auto read = read_plugin_outcome(dir, manifest);
    if (read.plugin) {
      out.push_back(std::move(*read.plugin));
    } else if (left_out != nullptr) {
      left_out->push_back(std::move(read.left_out));
    }
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logger::warn(kLogTarget, "[plugins] Failed to read dir", {{"dir", dir}, {"err", common::os_error_text(ec)}});
    return;
  }
  // Listing order, unsorted.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    // What a change of the store stages or moves aside is no plugin of its own.
    if (store_change::record::is_change_name(path.filename().string())) continue;
    if (directory_at(path)) scan_dir(path, depth + 1, max_depth, out, left_out);
  }
}

std::optional<ScannedPlugin> read_plugin(const fs::path& dir, const fs::path& manifest_path, std::string* reason) {
  auto read = read_plugin_outcome(dir, manifest_path);
  if (!read.plugin && reason != nullptr) *reason = std::move(read.left_out.reason);
  return std::move(read.plugin);
}

std::set<std::string> collect_scanned_ids(std::vector<ScannedPlugin> plugins) {
  std::set<std::string> ids;
  for (auto& plugin : plugins) ids.insert(std::move(plugin.manifest.id));
  return ids;
}

bool is_path_in_use(const fs::path& path, bool) {
  // Linux never refuses a removal because a file is open, but a file system can answer EBUSY for a
  // path in use; the open descriptors of the other processes tell which path that is. Processes
  // whose descriptors cannot be read do not count, so the answer is false where /proc cannot tell.
  std::error_code ec;
  auto target = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const auto self = std::to_string(::getpid());
  fs::directory_iterator procs("/proc", ec);
  if (ec) return false;
  for (; procs != fs::directory_iterator(); procs.increment(ec)) {
    if (ec) return false;
    auto pid = procs->path().filename().string();
    if (pid.empty() || pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    fs::directory_iterator fds(procs->path() / "fd", fd_ec);
    if (fd_ec) continue;
    for (; fds != fs::directory_iterator(); fds.increment(fd_ec)) {
      if (fd_ec) break;
      std::error_code link_ec;
      auto held = fs::read_symlink(fds->path(), link_ec);
      if (!link_ec && held == target) return true;
    }
  }
  return false;
}

namespace {

bool access_refused(const std::error_code& ec) {
  return ec.value() == EACCES || ec.value() == EPERM || ec.value() == EBUSY;
}

// The deepest path of the tree that another process holds, files before folders; the path itself
// when none is found.
std::optional<fs::path> find_occupied(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (is_path_in_use(root, false)) return root;
    return std::nullopt;
  }
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    auto path = std::move(stack.back());
    stack.pop_back();
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) continue;
    if (S_ISDIR(entry.st_mode)) {
      std::error_code ec;
      fs::directory_iterator it(path, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) stack.push_back(it->path());
      dirs.push_back(std::move(path));
    } else {
      files.push_back(std::move(path));
    }
  }
  auto deepest_first = [](std::vector<fs::path>& list) {
    std::stable_sort(list.begin(), list.end(), [](const fs::path& a, const fs::path& b) {
      return std::distance(a.begin(), a.end()) < std::distance(b.begin(), b.end());
    });
    std::reverse(list.begin(), list.end());
  };
  deepest_first(files);
  deepest_first(dirs);
  for (const auto& file : files) {
    if (is_path_in_use(file, false)) return file;
  }
  for (const auto& dir : dirs) {
    if (is_path_in_use(dir, true)) return dir;
  }
  return root;
}

}  // namespace

common::Status remove_dir_tree(const fs::path& path, std::string_view context) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return {};
  auto message = fmt::format("Failed to {}: {} (path: {})", context, common::os_error_text(ec), path.string());
  if (access_refused(ec)) {
    if (auto occupied = find_occupied(path)) message += fmt::format(" Occupied path: {}", occupied->string());
  }
  return common::fail(std::move(message));
}

}  // namespace plugin::core::scan
