#pragma once
// The steps every plugin change shares: which kind an installed plugin is, saving enabled states,
// taking plugins out of service before their files change and giving their states back after, the
// common ending of a change, and the refresh that imports the waiting plugin folders.
//
// Every change runs under the plugin-change lock (plugin::core::enabled::change_mutex), so two
// connections never interleave their load-change-save cycles of plugins.json or registry.json.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "manager/store/settings_files.h"
#include "model/startup_status.h"
#include "platform/pending_saves.h"
#include "plugin/core/store_change.h"
#include "server/handler/methods.h"

namespace server::handler {

using PluginKind = manager::store::PluginKind;

struct PluginRef {
  std::string id;
  PluginKind kind;
};

struct PluginEnabledEntry {
  std::string id;
  bool enabled = true;
  PluginKind kind;

  bool operator==(const PluginEnabledEntry&) const = default;
};

// "controller", "effect", "extension".
std::string_view plugin_kind_text(PluginKind kind);
// "effect", "controller", "extension"; any other text has no kind.
std::optional<PluginKind> plugin_kind_from_type(std::string_view type);

// The loaded effect, controller and extension registries in that order, then registry.json.
std::optional<PluginKind> find_plugin_entry(std::string_view id, const std::filesystem::path& config_dir);

// What a change of the plugin store needs of the settings: its states put in force in the live
// maps; plugins.json written for the kinds they touch (a write that fails is kept by `saves`, when
// given, and written again from the live maps until it lands); and the writes of a change that
// could not be made yet tried again by `saves` under the plugin-change lock.
plugin::core::store_change::Settings store_settings(platform::PendingSaves* saves,
                                                    const std::filesystem::path& config_dir);
// A new change of the store under the context's configuration folder (see StoreChange::begin).
common::Result<plugin::core::store_change::StoreChange> begin_store_change(HandlerContext& ctx);

// Writes the live map of one kind into plugins.json; a failure is logged with the message
// `failure`, and the map is written again from the live state until it lands.
void save_enabled_map(HandlerContext& ctx, PluginKind kind, std::string_view failure);

// Hands a registry.json that could not be written (kept in memory by the registry index) to the
// pending saves, which write it until it lands. Nothing happens when nothing is kept.
void save_kept_registry_index(platform::PendingSaves* saves, const std::filesystem::path& config_dir);
void save_kept_registry_index(HandlerContext& ctx);

// The plugins a change took out of service and the states they had. They count as disabled live
// until released, while plugins.json keeps the states the user chose: a change that stops halfway,
// on a full disk or with the process killed, never leaves one of them switched off on disk.
// Released at the latest when the change ends.
class UnloadedPlugins {
 public:
  UnloadedPlugins() = default;
  explicit UnloadedPlugins(std::vector<PluginEnabledEntry> previous);
  UnloadedPlugins(UnloadedPlugins&& other) noexcept;
  UnloadedPlugins& operator=(UnloadedPlugins&&) = delete;
  UnloadedPlugins(const UnloadedPlugins&) = delete;
  UnloadedPlugins& operator=(const UnloadedPlugins&) = delete;
  ~UnloadedPlugins();

  const std::vector<PluginEnabledEntry>& previous() const { return previous_; }
  // The stored state of `id` before the change, when it was among them.
  std::optional<bool> was_enabled(std::string_view id) const;
  // Puts them back in service; their states are the stored ones again.
  void release();

 private:
  std::vector<PluginEnabledEntry> previous_;
  bool held_ = false;
};

// Records each plugin's state (first occurrence of an id decides its kind) and holds them all off
// live, writing nothing, then removes the candidates of controller plugins, stops extensions and
// restarts the runners when an effect was among them.
UnloadedPlugins unload_removed_plugins(HandlerContext& ctx, const std::vector<PluginRef>& plugins);
// Puts the plugins back in service with their stored states and starts or stops the extensions
// among them.
void restore_plugin_enabled_state(HandlerContext& ctx, UnloadedPlugins& unloaded);
// Starts the enabled and stops the disabled entries of kind extension; other kinds are skipped.
void apply_extension_enabled_states(HandlerContext& ctx, const std::vector<PluginEnabledEntry>& entries);

// Creates controllers for ports the loaded controller plugins now serve ("devices-changed" when
// something changed, with the report of new devices).
void scan_new_controllers_and_emit(HandlerContext& ctx);
// The rescan, a restart of every runner, then "plugins-changed".
void reload_plugins_and_emit(HandlerContext& ctx);

// "plugin-import-progress" with {"operation", "progress"}.
void emit_import_progress(HandlerContext& ctx, std::string_view operation,
                          const runtime::PluginImportProgressDto& progress);

// refresh_plugins: imports import/plugin and import/plugin-dev and reloads every plugin.
MethodResult refresh_plugins(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
