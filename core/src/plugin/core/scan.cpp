#include "plugin/core/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.h"
#include "common/result.h"
#include "common/text.h"
#include "logger/log.h"
#include "plugin/core/registry.h"

namespace plugin::core::scan {
namespace {

namespace fs = std::filesystem;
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

bool directory_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<ScannedPlugin> scan_roots(std::vector<fs::path> dirs, uint32_t max_depth) {
  std::vector<ScannedPlugin> out;
  for (const auto& dir : dirs) {
    if (auto made = common::create_dirs(dir); !made) {
      logger::warn(kLogTarget, "[plugins] Failed to create plugin dir", {{"dir", dir}, {"err", made.error()}});
    }
    if (!something_at(dir)) continue;
    scan_dir(dir, 0, max_depth, out);
  }
  return out;
}

void scan_dir(const fs::path& dir, uint32_t depth, uint32_t max_depth, std::vector<ScannedPlugin>& out) {
  if (depth > max_depth) return;
  // A folder with a manifest is a plugin, whatever the manifest turns out to be; its subfolders
  // are never searched.
  auto manifest = dir / "manifest.json";
  if (something_at(manifest)) {
    if (auto plugin = read_plugin(dir, manifest)) out.push_back(std::move(*plugin));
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
    if (directory_at(path)) scan_dir(path, depth + 1, max_depth, out);
  }
}

std::optional<ScannedPlugin> read_plugin(const fs::path& dir, const fs::path& manifest_path) {
  auto text = common::read_text_file(manifest_path);
  if (!text) {
    logger::warn(kLogTarget, "[plugins] Failed to read manifest", {{"file", manifest_path}, {"err", text.error()}});
    return std::nullopt;
  }
  auto manifest = read_plugin_manifest(*text);
  if (!manifest) {
    logger::warn(kLogTarget, "[plugins] Invalid manifest JSON", {{"file", manifest_path}, {"err", manifest.error()}});
    return std::nullopt;
  }
  auto entry = registry::resolve_plugin_path(dir, manifest->entry, "Entry script");
  if (!entry) {
    logger::warn(kLogTarget, "[plugins] Invalid plugin entry path", {{"dir", dir}, {"err", entry.error()}});
    return std::nullopt;
  }
  if (!regular_file_at(*entry)) {
    logger::warn(kLogTarget, "[plugins] Entry script not found in plugin dir",
                 {{"dir", dir}, {"entry", manifest->entry}});
    return std::nullopt;
  }
  return ScannedPlugin{dir, std::move(*text), std::move(*manifest), std::move(*entry), false};
}

std::set<std::string> collect_scanned_ids(std::vector<ScannedPlugin> plugins) {
  std::set<std::string> ids;
  for (auto& plugin : plugins) ids.insert(std::move(plugin.manifest.id));
  return ids;
}

bool is_path_in_use(const fs::path&, bool) { return false; }

}  // namespace plugin::core::scan
