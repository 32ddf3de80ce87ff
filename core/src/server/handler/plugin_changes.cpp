#include "server/handler/plugin_changes.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <set>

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

std::string_view type_of(PluginKind kind) {
  switch (kind) {
    case PluginKind::Controller: return "controller";
    case PluginKind::Effect: return "effect";
    case PluginKind::Extension: break;
  }
  return "extension";
}

template <class Slot>
bool registry_holds(const Slot& snapshot, std::string_view id) {
  for (const auto& entry : *snapshot) {
    if (entry.info.id == id) return true;
  }
  return false;
}

std::shared_ptr<events::EventEmitter> emitter_of(HandlerContext& ctx) { return ctx.broadcaster; }

// Writes the live map of one kind into plugins.json now; one that fails is written again from the
// live map until it lands.
manager::store::SaveAttempt write_enabled_map(HandlerContext& ctx, PluginKind kind) {
  auto write = [dir = ctx.config_dir, kind] {
    auto live = [kind] { return map_of(kind).snapshot(); };
    return manager::store::SaveAttempt::of(manager::store::save_plugins_state(dir, kind, live));
  };
  return save_settings_file(ctx, fmt::format("plugins.json:{}", type_of(kind)), std::move(write));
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

common::Status save_plugin_enabled_states(HandlerContext& ctx, const std::vector<PluginEnabledEntry>& entries) {
  if (entries.empty()) return {};
  struct Pending {
    PluginKind kind;
    api::dto::EnabledMap map;
    bool touched = false;
  };
  Pending pending[] = {{PluginKind::Controller, map_of(PluginKind::Controller).snapshot()},
                       {PluginKind::Effect, map_of(PluginKind::Effect).snapshot()},
                       {PluginKind::Extension, map_of(PluginKind::Extension).snapshot()}};
  for (const auto& entry : entries) {
    for (auto& kind : pending) {
      if (kind.kind != entry.kind) continue;
      kind.map.insert_or_assign(entry.id, entry.enabled);
      kind.touched = true;
    }
  }
  // Every touched map first: the states are in force whatever the disk allows, and a kind whose
  // file cannot be written yet never keeps the others' from being written.
  for (auto& kind : pending) {
    if (kind.touched) map_of(kind.kind).replace(std::move(kind.map));
  }
  common::Status first_failure;
  for (const auto& kind : pending) {
    if (!kind.touched) continue;
    auto saved = write_enabled_map(ctx, kind.kind);
    if (saved.outcome != manager::store::SaveAttempt::Outcome::Written && first_failure) {
      first_failure =
          common::fail(fmt::format("Failed to save {} plugin enabled state: {}", type_of(kind.kind), saved.error));
    }
  }
  return first_failure;
}

void save_enabled_map(HandlerContext& ctx, PluginKind kind, std::string_view failure) {
  if (auto saved = write_enabled_map(ctx, kind); saved.outcome != manager::store::SaveAttempt::Outcome::Written) {
    logger::warn(kLogTarget, failure, {{"err", saved.error}});
  }
}

void save_kept_registry_index(manager::store::PendingSaves* saves, const std::filesystem::path& config_dir) {
  using manager::store::SaveAttempt;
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

void save_kept_registry_index(HandlerContext& ctx) {
  save_kept_registry_index(ctx.devices ? &ctx.devices->pending_saves() : nullptr, ctx.config_dir);
}

std::vector<PluginEnabledEntry> unload_removed_plugins(HandlerContext& ctx, const std::vector<PluginRef>& plugins) {
  std::vector<PluginEnabledEntry> previous;
  if (plugins.empty()) return previous;
  std::vector<PluginEnabledEntry> disabled;
  std::vector<std::string> controllers;
  std::vector<std::string> extensions;
  bool effects = false;
  std::set<std::string, std::less<>> seen;
  for (const auto& ref : plugins) {
    if (!seen.insert(ref.id).second) continue;
    previous.push_back({ref.id, map_of(ref.kind).is_enabled(ref.id), ref.kind});
    disabled.push_back({ref.id, false, ref.kind});
    if (ref.kind == PluginKind::Controller) controllers.push_back(ref.id);
    if (ref.kind == PluginKind::Extension) extensions.push_back(ref.id);
    if (ref.kind == PluginKind::Effect) effects = true;
  }
  // Out of service whether or not the file could record it: the change that follows puts the
  // states back, and the file gets whatever they are once it can be written.
  if (auto saved = save_plugin_enabled_states(ctx, disabled); !saved) {
    logger::warn(kLogTarget, "[ws] Failed to save plugin enabled state before filesystem change",
                 {{"err", saved.error()}});
  }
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
  return previous;
}

void apply_extension_enabled_states(HandlerContext& ctx, const std::vector<PluginEnabledEntry>& entries) {
  if (!ctx.extensions) return;
  for (const auto& entry : entries) {
    if (entry.kind != PluginKind::Extension) continue;
    if (entry.enabled) {
      ctx.extensions->start_extension_by_id(entry.id);
    } else {
      ctx.extensions->stop_extension(entry.id);
    }
  }
}

void restore_plugin_enabled_state(HandlerContext& ctx, const std::vector<PluginEnabledEntry>& entries,
                                  std::string_view action) {
  if (entries.empty()) return;
  if (auto saved = save_plugin_enabled_states(ctx, entries); !saved) {
    logger::warn(kLogTarget, "[ws] Failed to restore plugin enabled state after filesystem change",
                 {{"action", action}, {"err", saved.error()}});
  }
  apply_extension_enabled_states(ctx, entries);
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
  std::set<std::string, std::less<>> refused;
  for (const auto& plugin : pending) {
    auto kind = plugin_kind_from_type(plugin.manifest.type);
    if (!kind) continue;
    if (!import::check_loadable(plugin)) {
      refused.insert(plugin.manifest.id);
    } else if (find_plugin_entry(plugin.manifest.id, ctx.config_dir)) {
      affected.push_back({plugin.manifest.id, *kind});
    }
  }
  const auto previous = unload_removed_plugins(ctx, affected);

  auto index = plugin::core::registry_index::load_registry_index(paths.plugins_dir);
  auto outcomes = import::import_pending_plugins(paths, index, [&ctx](const runtime::PluginImportProgressDto& record) {
    emit_import_progress(ctx, "refresh", record);
  });
  save_kept_registry_index(ctx);
  std::vector<std::string> errors;
  for (const auto& outcome : outcomes) {
    if (outcome.success || !outcome.error) continue;
    logger::warn(kLogTarget, "[ws] Plugin import during refresh failed",
                 {{"id", outcome.plugin_id}, {"err", *outcome.error}});
    errors.push_back(fmt::format("{}: {}", outcome.plugin_id, *outcome.error));
  }

  auto roots = import::plugin_roots(ctx.config_dir, false);
  if (ctx.extensions) ctx.extensions->stop_all_extensions();
  try {
    import::reload_plugin_registries(std::move(roots));
  } catch (const std::exception& e) {
    logger::warn(kLogTarget, "[ws] Plugin refresh failed", {{"err", e.what()}});
    // The plugins taken out of service get their states back and the extensions run again, so
    // a failed reload does not leave them disabled for good.
    if (auto restored = save_plugin_enabled_states(ctx, previous); !restored) {
      logger::warn(kLogTarget, "[ws] Failed to restore plugin enabled state after filesystem change",
                   {{"action", "refresh"}, {"err", restored.error()}});
    }
    if (ctx.extensions) ctx.extensions->start_enabled_extensions();
    return common::fail(fmt::format("Plugin refresh failed: {}", e.what()));
  }

  std::vector<PluginEnabledEntry> restore;
  std::set<std::string, std::less<>> seen;
  for (const auto& plugin : pending) {
    auto kind = plugin_kind_from_type(plugin.manifest.type);
    if (!kind || !seen.insert(plugin.manifest.id).second) continue;
    std::optional<bool> before;
    for (const auto& entry : previous) {
      if (entry.id == plugin.manifest.id) before = entry.enabled;
    }
    if (!before && refused.contains(plugin.manifest.id)) continue;
    restore.push_back({plugin.manifest.id, before.value_or(true), *kind});
  }
  if (auto saved = save_plugin_enabled_states(ctx, restore); !saved) {
    logger::warn(kLogTarget, "[ws] Failed to persist plugin enabled state during refresh", {{"err", saved.error()}});
  }
  if (ctx.extensions) ctx.extensions->start_enabled_extensions();
  reload_plugins_and_emit(ctx);
  if (errors.empty()) return nlohmann::json(nullptr);
  return common::fail(fmt::format("Plugin refresh completed with errors:\n{}", fmt::join(errors, "\n")));
}

}  // namespace server::handler
