#include "plugin/host.h"

#include <array>

#include "common/files.h"
#include "logger/log.h"

namespace plugin {
namespace {
constexpr std::string_view kLogTarget = "core_lib::plugin::core::import";
}

PluginPaths PluginPaths::for_config_dir(const std::filesystem::path& config_dir) {
  return PluginPaths{config_dir / "import" / "plugin", config_dir / "import" / "plugin-dev", config_dir / "plugins",
                     config_dir / "data"};
}

bool PluginEnabledMap::is_enabled(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  return it == map_.end() || it->second;
}

void PluginEnabledMap::replace(api::dto::EnabledMap map) {
  std::lock_guard lock(mutex_);
  map_ = std::move(map);
}

namespace core::import {

void ensure_plugin_dirs(const PluginPaths& paths) {
  for (const auto* dir : {&paths.import_dir, &paths.import_dev_dir, &paths.plugins_dir, &paths.data_dir}) {
    if (auto made = common::create_dirs(*dir); !made) {
      logger::warn(kLogTarget, "[plugins] Failed to create directory", {{"dir", *dir}, {"err", made.error()}});
    }
  }
}

void relocate_unhashed_plugins(const PluginPaths&) {
  // Moving misplaced plugin folders needs the manifest reader of the plugin host.
}

std::vector<ImportOutcome> import_pending_plugins(const PluginPaths&, RegistryIndex&, runtime::StartupStatusTracker&) {
  // No importer yet: nothing waiting is taken, so no progress is reported either.
  return {};
}

std::vector<PluginRoot> plugin_roots(const PluginPaths& paths, bool bundled_only,
                                     const std::optional<std::filesystem::path>& builtin_dir) {
  std::vector<PluginRoot> roots;
  std::error_code ec;
  bool builtin_exists = builtin_dir && std::filesystem::is_directory(*builtin_dir, ec);
  if (bundled_only) {
    if (builtin_exists) roots.push_back({*builtin_dir, true});
    return roots;
  }
  roots.push_back({paths.plugins_dir, false});
  if (builtin_exists && !std::filesystem::equivalent(*builtin_dir, paths.plugins_dir, ec)) {
    roots.push_back({*builtin_dir, true});
  }
  return roots;
}

common::Status load_plugin_registries(const std::vector<PluginRoot>&) { return {}; }

}  // namespace core::import

namespace core::registry_index {
RegistryIndex load_registry_index(const std::filesystem::path&) { return RegistryIndex{}; }
}  // namespace core::registry_index

namespace core::enabled {
PluginEnabledMap& controller_map() {
  static PluginEnabledMap map;
  return map;
}
PluginEnabledMap& extension_map() {
  static PluginEnabledMap map;
  return map;
}
PluginEnabledMap& effect_map() {
  static PluginEnabledMap map;
  return map;
}
void replace_controller_map(api::dto::EnabledMap map) { controller_map().replace(std::move(map)); }
void replace_extension_map(api::dto::EnabledMap map) { extension_map().replace(std::move(map)); }
void set_effect_enabled_map(api::dto::EnabledMap map) { effect_map().replace(std::move(map)); }
}  // namespace core::enabled

namespace extension {

bool is_extension_topic(std::string_view event) {
  static constexpr std::array<std::string_view, 7> kTopics = {"devices-changed",
                                                              "led-locks-changed",
                                                              "system.process.changed",
                                                              "system.focus.changed",
                                                              "system.media.changed",
                                                              "system.media.playback_changed",
                                                              "system.media.timeline_changed"};
  for (auto topic : kTopics) {
    if (topic == event) return true;
  }
  return false;
}

void ExtensionManager::broadcast_topic_event(const std::string& topic, const nlohmann::json&) {
  if (!is_extension_topic(topic)) return;
  // No extension runs yet, so there is no queue to offer the event to.
}

void ExtensionManager::start_enabled_extensions() {}

void ExtensionManager::stop_all_extensions() {
  std::lock_guard lock(mutex_);
  running_.clear();
}

size_t ExtensionManager::running_count() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

}  // namespace extension
}  // namespace plugin
