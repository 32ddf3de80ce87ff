#pragma once
// The plugin host as Core's start-up and main loop use it: the plugin folders, the start-up
// import and registry loading, the per-kind enabled maps, and the extension manager.
//
// Only what start-up needs stands here. Scanning, importing and running plugins arrive with the
// plugin host; until then the import finds nothing to do, no registry is loaded and no extension
// runs, so every start-up phase succeeds with nothing in it.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/shared.h"
#include "common/result.h"

namespace runtime {
class StartupStatusTracker;
}

namespace plugin {

// The plugin folders under the configuration directory.
struct PluginPaths {
  std::filesystem::path import_dir;      // import/plugin: waiting to be imported
  std::filesystem::path import_dev_dir;  // import/plugin-dev: development plugins waiting
  std::filesystem::path plugins_dir;     // plugins: installed plugins and registry.json
  std::filesystem::path data_dir;        // data: plugin data

  static PluginPaths for_config_dir(const std::filesystem::path& config_dir);
};

struct PluginRoot {
  std::filesystem::path dir;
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

// Plugin id -> enabled; an id the map does not hold counts as enabled.
class PluginEnabledMap {
 public:
  bool is_enabled(const std::string& id) const;
  void replace(api::dto::EnabledMap map);

 private:
  mutable std::mutex mutex_;
  api::dto::EnabledMap map_;
};

namespace core::import {
void ensure_plugin_dirs(const PluginPaths& paths);
void relocate_unhashed_plugins(const PluginPaths& paths);
std::vector<ImportOutcome> import_pending_plugins(const PluginPaths& paths, RegistryIndex& index,
                                                  runtime::StartupStatusTracker& tracker);
// Bundled-only: the built-in folder beside Core; otherwise the installed folder, then the
// built-in one when it exists and differs.
std::vector<PluginRoot> plugin_roots(const PluginPaths& paths, bool bundled_only,
                                     const std::optional<std::filesystem::path>& builtin_dir);
common::Status load_plugin_registries(const std::vector<PluginRoot>& roots);
}  // namespace core::import

namespace core::registry_index {
RegistryIndex load_registry_index(const std::filesystem::path& plugins_dir);
}

namespace core::enabled {
// The process-wide enabled maps, one per plugin kind.
PluginEnabledMap& controller_map();
PluginEnabledMap& extension_map();
PluginEnabledMap& effect_map();
void replace_controller_map(api::dto::EnabledMap map);
void replace_extension_map(api::dto::EnabledMap map);
void set_effect_enabled_map(api::dto::EnabledMap map);
}  // namespace core::enabled

namespace extension {

// The seven event names extensions may subscribe to.
bool is_extension_topic(std::string_view event);

// Owner of the running extensions (none until the plugin host runs them).
class ExtensionManager {
 public:
  // Offers the event to every running extension allowed to see it, without waiting.
  void broadcast_topic_event(const std::string& topic, const nlohmann::json& data);
  void start_enabled_extensions();
  void stop_all_extensions();
  size_t running_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> running_;
};

}  // namespace extension
}  // namespace plugin
