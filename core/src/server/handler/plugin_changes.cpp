#include "server/handler/plugin_changes.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "common/text.h"
#include "extension/host.h"
#include "logger/log.h"
#include "manager/device_scan.h"
#include "manager/devices.h"
#include "manager/runner/ops.h"
#include "manager/runner/runner.h"
#include "plugin/controller/registry.h"
#include "plugin/core/enabled.h"
#include "plugin/core/import.h"
#include "plugin/core/registry_index.h"
#include "plugin/effect/registry.h"
#include "plugin/extension/registry.h"
#include "server/handler/startup.h"
#include "server/server.h"
#include "telemetry/events.h"

namespace server::handler {
namespace {

constexpr std::string_view kLogTarget = "core_lib::server::handler";

plugin::core::PluginEnabledMap& map_of(PluginKind kind) {
  switch (kind) {
    case PluginKind::Controller: return plugin::core::enabled::controller_map();
    case PluginKind::Effect: return plugin::core::enabled::effect_map();
    case PluginKind::Extension: break;
  }
  return plugin::core::enabled::extension_map();
}

}  // namespace

std::string_view plugin_kind_text(PluginKind kind) {
  switch (kind) {
    case PluginKind::Controller: return "controller";
    case PluginKind::Effect: return "effect";
    case PluginKind::Extension: break;
  }
  return "extension";
}

namespace {

template <class Slot>
bool registry_holds(const Slot& snapshot, std::string_view id) {
  for (const auto& entry : *snapshot) {
    if (entry.info.id == id) return true;
  }
  return false;
}

std::shared_ptr<events::EventEmitter> emitter_of(HandlerContext& ctx) { return ctx.broadcaster; }

std::vector<std::string> ids_of(const std::vector<PluginEnabledEntry>& entries, PluginKind kind) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) {
    if (entry.kind == kind) ids.push_back(entry.id);
  }
  return ids;
}

// Writes the live map of one kind into plugins.json now; one that fails is written again from the
// live map until it lands (by `saves`, when given).
platform::SaveAttempt write_enabled_map(platform::PendingSaves* saves, const std::filesystem::path& config_dir,
                                        PluginKind kind) {
  auto write = [dir = config_dir, kind] {
    auto live = [kind] { return map_of(kind).snapshot(); };
    return platform::SaveAttempt::of(manager::store::save_plugins_state(dir, kind, live));
  };
  if (saves == nullptr) return write();
  return saves->save(fmt::format("plugins.json:{}", plugin_kind_text(kind)), std::move(write));
}

platform::PendingSaves* pending_saves_of(HandlerContext& ctx) {
  return ctx.devices ? &ctx.devices->pending_saves() : nullptr;
}

}  // namespace

std::optional<PluginKind> plugin_kind_from_type(std::string_view type) {
  if (type == "effect") return PluginKind::Effect;
  if (type == "controller") return PluginKind::Controller;
  if (type == "extension") return PluginKind::Extension;
  return std::nullopt;
}

std::optional<PluginKind> find_plugin_entry(std::string_view id, const std::filesystem::path& config_dir) {
  if (registry_holds(plugin::effect::registry::snapshot(), id)) return PluginKind::Effect;
  if (registry_holds(plugin::controller::registry::snapshot(), id)) return PluginKind::Controller;
  if (registry_holds(plugin::extension::registry::get_extension(), id)) return PluginKind::Extension;
  auto index = plugin::core::registry_index::load_for_base(config_dir);
  auto it = index.plugins.find(std::string(id));
  if (it == index.plugins.end()) return std::nullopt;
  return plugin_kind_from_type(it->second.type);
}

plugin::core::store_change::Settings store_settings(platform::PendingSaves* saves,
                                                    const std::filesystem::path& config_dir) {
  plugin::core::store_change::Settings settings;
  settings.apply = [](const std::vector<plugin::core::store_change::RecordedState>& states) {
    for (const auto& state : states) {
      if (auto kind = plugin_kind_from_type(state.type)) map_of(*kind).set({state.id}, state.enabled);
    }
  };
  // Every kind asked for is written, changed or not: a save of it still pending means the file
  // does not hold the states yet.
  settings.write = [saves, config_dir](const std::set<std::string>& types) {
    bool written = true;
    for (const auto& type : types) {
      auto kind = plugin_kind_from_type(type);
      if (!kind) continue;
      auto saved = write_enabled_map(saves, config_dir, *kind);
      if (saved.outcome != platform::SaveAttempt::Outcome::Written) {
        logger::warn(kLogTarget, "[ws] Failed to save plugin enabled state", {{"err", saved.error}});
        written = false;
      }
    }
    return written;
  };
  if (saves != nullptr) {
    settings.keep_trying = [saves](std::string key, std::function<bool()> attempt) {
      saves->keep(
          key,
          [attempt = std::move(attempt)] {
            std::lock_guard change(plugin::core::enabled::change_mutex());
            return attempt() ? platform::SaveAttempt::written()
                             : platform::SaveAttempt::failed("registry.json or plugins.json is not written yet");
          },
          "registry.json or plugins.json is not written yet");
    };
  }
  return settings;
}

common::Result<plugin::core::store_change::StoreChange> begin_store_change(HandlerContext& ctx) {
  return plugin::core::store_change::StoreChange::begin(plugin::core::PluginPaths::for_config_dir(ctx.config_dir),
                                                        store_settings(pending_saves_of(ctx), ctx.config_dir));
}

void save_enabled_map(HandlerContext& ctx, PluginKind kind, std::string_view failure) {
  if (auto saved = write_enabled_map(pending_saves_of(ctx), ctx.config_dir, kind);
      saved.outcome != platform::SaveAttempt::Outcome::Written) {
    logger::warn(kLogTarget, failure, {{"err", saved.error}});
  }
}

void save_kept_registry_index(platform::PendingSaves* saves, const std::filesystem::path& config_dir) {
  using platform::SaveAttempt;
  auto write = [plugins_dir = plugin::core::PluginPaths::for_config_dir(config_dir).plugins_dir] {
    // Nothing kept: a later save wrote the file, which holds the newest index then.
    auto written = plugin::core::registry_index::write_kept(plugins_dir);
    return written ? SaveAttempt::written() : SaveAttempt::failed(written.error());
  };
  if (saves == nullptr) {
    write();
    return;
  }
  saves->save(std::string(plugin::core::registry_index::kFileName), std::move(write));
}

void save_kept_registry_index(HandlerContext& ctx) { save_kept_registry_index(pending_saves_of(ctx), ctx.config_dir); }

UnloadedPlugins::UnloadedPlugins(std::vector<PluginEnabledEntry> previous)
    : previous_(std::move(previous)), held_(!previous_.empty()) {
  for (const auto& kind : {PluginKind::Controller, PluginKind::Effect, PluginKind::Extension}) {
    if (auto ids = ids_of(previous_, kind); !ids.empty()) map_of(kind).hold(ids);
  }
}

UnloadedPlugins::UnloadedPlugins(UnloadedPlugins&& other) noexcept
    : previous_(std::move(other.previous_)), held_(std::exchange(other.held_, false)) {}

UnloadedPlugins::~UnloadedPlugins() { release(); }

std::optional<bool> UnloadedPlugins::was_enabled(std::string_view id) const {
  for (const auto& entry : previous_) {
    if (entry.id == id) return entry.enabled;
  }
  return std::nullopt;
}

void UnloadedPlugins::release() {
  if (!std::exchange(held_, false)) return;
  for (const auto& kind : {PluginKind::Controller, PluginKind::Effect, PluginKind::Extension}) {
    if (auto ids = ids_of(previous_, kind); !ids.empty()) map_of(kind).release(ids);
  }
}

UnloadedPlugins unload_removed_plugins(HandlerContext& ctx, const std::vector<PluginRef>& plugins) {
  std::vector<PluginEnabledEntry> previous;
  std::vector<std::string> controllers;
  std::vector<std::string> extensions;
  bool effects = false;
  std::set<std::string, std::less<>> seen;
  for (const auto& ref : plugins) {
    if (!seen.insert(ref.id).second) continue;
    previous.push_back({ref.id, map_of(ref.kind).is_enabled(ref.id), ref.kind});
    if (ref.kind == PluginKind::Controller) controllers.push_back(ref.id);
    if (ref.kind == PluginKind::Extension) extensions.push_back(ref.id);
    if (ref.kind == PluginKind::Effect) effects = true;
  }
  // Held off live only: plugins.json keeps the states, so a change that never gets to put them
  // back leaves nothing switched off on disk.
  UnloadedPlugins unloaded(std::move(previous));
  if (!controllers.empty() && ctx.devices) {
    auto ports = manager::devices::remove_candidates_batch(*ctx.devices, controllers, emitter_of(ctx));
    if (ctx.telemetry) {
      for (const auto& port : ports) {
        ctx.telemetry->capture("device_disconnected", telemetry::events::device_disconnected_properties(port));
      }
    }
    if (!ports.empty()) manager::emit_devices_changed(*ctx.devices, *ctx.broadcaster);
  }
  if (!extensions.empty() && ctx.extensions) {
    for (const auto& id : extensions) ctx.extensions->stop_extension(id);
  }
  if (effects && ctx.devices) manager::runner::restart_runners_after_plugin_reload(*ctx.devices, emitter_of(ctx));
  return unloaded;
}

void apply_extension_enabled_states(HandlerContext& ctx, const std::vector<PluginEnabledEntry>& entries) {
  if (!ctx.extensions) return;
  for (const auto& entry : entries) {
    if (entry.kind != PluginKind::Extension) continue;
    if (entry.enabled) {
      // A plugin the change took out of the store has nothing left to start.
      if (registry_holds(plugin::extension::registry::get_extension(), entry.id)) {
        ctx.extensions->start_extension_by_id(entry.id);
      }
    } else {
      ctx.extensions->stop_extension(entry.id);
    }
  }
}

void restore_plugin_enabled_state(HandlerContext& ctx, UnloadedPlugins& unloaded) {
  // The stored states were never changed by the unload: putting the plugins back in service is
  // all there is to restore.
  unloaded.release();
  apply_extension_enabled_states(ctx, unloaded.previous());
}

void scan_new_controllers_and_emit(HandlerContext& ctx) {
  if (ctx.devices) manager::device_scan::scan_new_controllers_and_emit(*ctx.devices, emitter_of(ctx));
}

void reload_plugins_and_emit(HandlerContext& ctx) {
  scan_new_controllers_and_emit(ctx);
  if (ctx.devices) manager::runner::restart_runners_after_plugin_reload(*ctx.devices, emitter_of(ctx));
  ctx.broadcaster->emit("plugins-changed", nullptr);
}

void emit_import_progress(HandlerContext& ctx, std::string_view operation,
                          const runtime::PluginImportProgressDto& progress) {
  ctx.broadcaster->emit("plugin-import-progress",
                        nlohmann::json{{"operation", operation}, {"progress", runtime::to_json(progress)}});
}

MethodResult refresh_plugins(HandlerContext& ctx, const nlohmann::json&) {
  if (auto ready = ensure_plugins_ready(ctx); !ready) return std::move(ready).take_error();
  std::lock_guard change(plugin::core::enabled::change_mutex());
  namespace import = plugin::core::import;
  auto paths = plugin::core::PluginPaths::for_config_dir(ctx.config_dir);
  import::ensure_plugin_dirs(paths);
  import::relocate_unhashed_plugins(paths);

  auto pending = plugin::core::scan::scan_roots({paths.import_plugin_dir, paths.import_plugin_dev_dir}, 3);
  std::vector<PluginRef> affected;
  // A copy the import will refuse leaves the installed one in service, its state untouched.
  for (const auto& plugin : pending) {
    auto kind = plugin_kind_from_type(plugin.manifest.type);
    if (!kind) continue;
    if (import::check_loadable(plugin) && find_plugin_entry(plugin.manifest.id, ctx.config_dir)) {
      affected.push_back({plugin.manifest.id, *kind});
    }
  }
  auto unloaded = unload_removed_plugins(ctx, affected);

  // A plugin new to the store starts switched on; one taken out of service keeps its stored state.
  import::ImportOptions options;
  options.states = store_settings(pending_saves_of(ctx), ctx.config_dir);
  options.record_enabled = [&unloaded](std::string_view id) { return !unloaded.was_enabled(id); };
  std::vector<std::string> errors;
  try {
    auto outcomes = import::import_pending_plugins(
        paths, [&ctx](const runtime::PluginImportProgressDto& record) { emit_import_progress(ctx, "refresh", record); },
        options);
    for (const auto& outcome : outcomes) {
      if (outcome.success || !outcome.error) continue;
      logger::warn(kLogTarget, "[ws] Plugin import during refresh failed",
                   {{"id", outcome.plugin_id}, {"err", *outcome.error}});
      errors.push_back(fmt::format("{}: {}", outcome.plugin_id, *outcome.error));
    }
  } catch (const std::exception& e) {
    // Whatever stopped the import, the plugins it took out of service are put back below.
    const std::string error = common::utf8_escaped(e.what());
    logger::warn(kLogTarget, "[ws] Plugin import during refresh failed", {{"err", error}});
    errors.push_back(error);
  }
  save_kept_registry_index(ctx);

  auto roots = import::plugin_roots(ctx.config_dir, false);
  if (ctx.extensions) ctx.extensions->stop_all_extensions();
  try {
    import::reload_plugin_registries(std::move(roots));
  } catch (const std::exception& e) {
    logger::warn(kLogTarget, "[ws] Plugin refresh failed", {{"err", e.what()}});
    // The plugins taken out of service go back in and the extensions run again, so a failed
    // reload does not leave them disabled.
    unloaded.release();
    if (ctx.extensions) ctx.extensions->start_enabled_extensions();
    return common::fail(fmt::format("Plugin refresh failed: {}", e.what()));
  }

  unloaded.release();
  if (ctx.extensions) ctx.extensions->start_enabled_extensions();
  reload_plugins_and_emit(ctx);
  if (errors.empty()) return nlohmann::json(nullptr);
  return common::fail(fmt::format("Plugin refresh completed with errors:\n{}", fmt::join(errors, "\n")));
}

}  // namespace server::handler
