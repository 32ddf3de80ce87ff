#pragma once
// Finding plugins on disk: walking plugin roots for folders that hold a "manifest.json", reading
// and checking each manifest, and the records the registries are built from.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "plugin/core/manifest.h"

namespace plugin::core {

// One usable plugin found by the scanner.
struct ScannedPlugin {
  std::filesystem::path dir;  // as reached from the root, not canonicalised
  std::string manifest_json;  // kept for the kind-specific readers
  PluginManifest manifest;
  std::filesystem::path entry_path;  // a regular file at scan time
  bool built_in = false;
};

namespace scan {

// A folder with a manifest that the scanner left out, and why (the text of its warning).
struct LeftOut {
  std::filesystem::path dir;
  std::string id;  // the manifest's id; empty when the manifest could not be read
  std::string reason;
  bool unsafe_entry = false;  // the entry path breaks the path rule: empty, absolute or leading out
};

// Every plugin below the folders, down to `max_depth` folder levels (a folder itself is level 0).
// Each folder is created first when missing. All records have `built_in` false. The folders left
// out are added to `left_out` when it is given.
std::vector<ScannedPlugin> scan_roots(std::vector<std::filesystem::path> dirs, uint32_t max_depth,
                                      std::vector<LeftOut>* left_out = nullptr);
void scan_dir(const std::filesystem::path& dir, uint32_t depth, uint32_t max_depth, std::vector<ScannedPlugin>& out,
              std::vector<LeftOut>* left_out = nullptr);
// Nothing (and a warning) when the manifest cannot be read or parsed, or its entry is unusable;
// `reason`, when given, then receives the warning's text.
std::optional<ScannedPlugin> read_plugin(const std::filesystem::path& dir, const std::filesystem::path& manifest_path,
                                         std::string* reason = nullptr);
std::set<std::string> collect_scanned_ids(std::vector<ScannedPlugin> plugins);

// Whether another process holds the path open, from the open descriptors under /proc; false where
// /proc cannot tell (processes of other users, no /proc).
bool is_path_in_use(const std::filesystem::path& path, bool is_dir);

// Removes the path with everything below it; a missing path is success. The error is
// "Failed to <context>: <error> (path: <path>)", followed by " Occupied path: <path>" when access
// was refused (EACCES, EPERM, EBUSY) and another process holds a path of the tree open.
common::Status remove_dir_tree(const std::filesystem::path& path, std::string_view context);

}  // namespace scan
}  // namespace plugin::core
