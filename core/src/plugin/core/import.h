#pragma once
// Start-up and reload of the plugins: the roots to scan, the store folders, the (not yet built)
// import of waiting plugins, and loading the three registries from one scan.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugin/core/paths.h"
#include "plugin/core/scan.h"

namespace runtime {
class StartupStatusTracker;
}

namespace plugin::core {

// One folder to scan; the folder itself is level 0.
struct PluginRoot {
  std::filesystem::path dir;
  uint32_t max_depth = 1;
  bool built_in = false;
};

struct ImportOutcome {
  std::string id;
  bool imported = false;
  std::optional<std::string> error;
};

struct RegistryIndex {
  uint32_t schema_version = 1;
};

namespace import {

void ensure_plugin_dirs(const PluginPaths& paths);
void relocate_unhashed_plugins(const PluginPaths& paths);
std::vector<ImportOutcome> import_pending_plugins(const PluginPaths& paths, RegistryIndex& index,
                                                  runtime::StartupStatusTracker& tracker);

// Built-in only: the built-in folder when something is there, else nothing. Otherwise the store,
// then the built-in folder when something is there and it is not the store's path.
std::vector<PluginRoot> plugin_roots(const PluginPaths& paths, bool builtin_only,
                                     const std::optional<std::filesystem::path>& builtin_dir);
// The same with the folder beside the running executable.
std::vector<PluginRoot> plugin_roots(const std::filesystem::path& config_dir, bool builtin_only);

// Every root in order, each record marked with its root's built-in flag.
std::vector<ScannedPlugin> scan_plugin_roots(std::vector<PluginRoot> roots);

// One scan, then the effect, controller and extension registries; a registry that holds entries
// is kept.
void load_plugin_registries(std::vector<PluginRoot> roots);
// The same with every registry rebuilt from the fresh scan.
void reload_plugin_registries(std::vector<PluginRoot> roots);

}  // namespace import

namespace registry_index {
RegistryIndex load_registry_index(const std::filesystem::path& plugins_dir);
}

}  // namespace plugin::core
