#include "server/handler/plugin_methods.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <set>
#include <system_error>

#include "api/dto/plugin.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/json.h"
#include "extension/host.h"
#include "logger/log.h"
#include "manager/devices.h"
#include "manager/plugin_summary.h"
#include "manager/runner/ops.h"
#include "platform/opener.h"
#include "plugin/controller/registry.h"
#include "plugin/core/enabled.h"
#include "plugin/core/import.h"
#include "plugin/core/registry_index.h"
#include "plugin/core/store_change.h"
#include "plugin/effect/registry.h"
#include "plugin/extension/registry.h"
#include "plugin/import_package.h"
#include "server/handler/config_dir_methods.h"
#include "server/handler/params.h"
#include "server/handler/plugin_changes.h"
#include "server/handler/startup.h"
#include "server/server.h"
#include "telemetry/events.h"

namespace server::handler {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "core_lib::server::handler";

using plugin::core::PluginInfo;

// "pluginIds": absent is an empty list; anything present must be an array of texts.
common::Result<std::vector<std::string>> plugin_ids_param(const nlohmann::json& params) {
  std::vector<std::string> ids;
  if (!params.is_object() || !params.contains("pluginIds")) return ids;
  auto decoded = common::json::decode(common::json::from_nlohmann(params["pluginIds"]), ids);
  if (!decoded) return common::fail(fmt::format("Invalid pluginIds: {}", decoded.error()));
  return ids;
}

// "enabled": a JSON boolean as given, true for anything else.
bool enabled_param(const nlohmann::json& params) {
  if (params.is_object()) {
    auto it = params.find("enabled");
    if (it != params.end() && it->is_boolean()) return it->get<bool>();
  }
  return true;
}

struct Lists {
  std::vector<std::string> off;  // were enabled, now switched off
  std::vector<std::string> on;   // were disabled, now switched on
};

// From the map before the change, in request order: the ids whose state actually changes.
Lists state_changes(const api::dto::EnabledMap& before, const std::vector<std::string>& ids, bool enabled) {
  Lists lists;
  for (const auto& id : ids) {
    auto it = before.find(id);
    bool was = it == before.end() || it->second;
    if (!enabled && was) lists.off.push_back(id);
    if (enabled && !was) lists.on.push_back(id);
  }
  return lists;
}

// The first registry entry (effect, controller, extension) with the id.
std::optional<PluginInfo> loaded_plugin(std::string_view id) {
  for (const auto& entry : plugin::effect::registry::snapshot()) {
    if (entry.info.id == id) return plugin::core::registry::clone_plugin_entry(entry.info);
  }
  for (const auto& entry : plugin::controller::registry::snapshot()) {
    if (entry.info.id == id) return plugin::core::registry::clone_plugin_entry(entry.info);
  }
  for (const auto& entry : plugin::extension::registry::get_extension()) {
    if (entry.info.id == id) return plugin::core::registry::clone_plugin_entry(entry.info);
  }
  return std::nullopt;
}

std::vector<PluginRef> affected_list(std::string_view id, const fs::path& config_dir) {
  std::vector<PluginRef> affected;
  if (auto kind = find_plugin_entry(id, config_dir)) affected.push_back({std::string(id), *kind});
  return affected;
}

// The common failure path of a change on disk: states back, reload, then the error.
common::Error fail_change(HandlerContext& ctx, UnloadedPlugins& unloaded, std::string error) {
  if (!unloaded.previous().empty()) {
    restore_plugin_enabled_state(ctx, unloaded);
    reload_plugins_and_emit(ctx);
  }
  return common::fail(std::move(error));
}

void rebuild_registries(const fs::path& config_dir, std::string_view failure_message) {
  try {
    plugin::core::import::reload_plugin_registries(plugin::core::import::plugin_roots(config_dir, false));
  } catch (const std::exception& e) {
    logger::warn(kLogTarget, failure_message, {{"err", e.what()}});
  }
}

// Whether a plugin of the id ships with Core (in the built-in folder), whatever the store holds.
bool ships_with_core(std::string_view id) {
  const auto dir = plugin::core::builtin_plugins_dir();
  if (!dir) return false;
  for (const auto& plugin : plugin::core::scan::scan_roots({*dir}, 1)) {
    if (plugin.manifest.id == id) return true;
  }
  return false;
}

// Takes the plugin's copy (and with `with_data` its data folder) out of the store as one change;
// `states` are recorded with it. The plugins in `affected` are out of service while it is made.
common::Status remove_from_store(HandlerContext& ctx, std::string_view id, bool with_data,
                                 const std::vector<PluginEnabledEntry>& states,
                                 std::optional<UnloadedPlugins>& unloaded, const std::vector<PluginRef>& affected) {
  auto change = begin_store_change(ctx);
  if (!change) return std::move(change).take_error();
  change->stage_removal(id, with_data);
  for (const auto& state : states) {
    change->record_state({state.id, std::string(plugin_kind_text(state.kind)), state.enabled});
  }
  if (auto prepared = change->prepare(); !prepared) return prepared;
  unloaded.emplace(unload_removed_plugins(ctx, affected));
  auto committed = change->commit();
  save_kept_registry_index(ctx);
  return committed;
}

std::optional<std::string> data_dir_text(const fs::path& config_dir, std::string_view id) {
  auto dir = plugin::core::plugin_data_dir(config_dir, id);
  if (!common::metadata_readable(dir)) return std::nullopt;
  return dir.string();
}

}  // namespace

MethodResult get_plugins(HandlerContext& ctx, const nlohmann::json&) {
  namespace summary = manager::plugin_summary;
  using plugin::core::locales::lookup_locale_key;
  auto index = plugin::core::registry_index::load_for_base(ctx.config_dir);
  auto dev = plugin::core::import::dev_import_plugin_ids(plugin::core::PluginPaths::for_config_dir(ctx.config_dir));
  std::set<std::string, std::less<>> dev_ids(dev.begin(), dev.end());
  auto source_of = [&](const PluginInfo& info) {
    std::optional<std::string> registry_source;
    if (auto it = index.plugins.find(info.id); it != index.plugins.end()) {
      registry_source = std::string(plugin::core::to_string(it->second.source));
    }
    return summary::install_source(info.id, info.built_in, registry_source, dev_ids);
  };
  auto common_fields = [&](auto& entry, const PluginInfo& info, const plugin::core::PluginEnabledMap& map) {
    entry.id = info.id;
    entry.name = lookup_locale_key(info.name, info.locales).to_json();
    entry.enabled = map.is_enabled(info.id);
    if (info.description) entry.description = lookup_locale_key(*info.description, info.locales).to_json();
    entry.permissions = info.permissions;
    entry.version = info.version;
    entry.publisher = info.publisher;
    entry.repository = info.repository;
    entry.license = info.license;
    entry.plugin_dir = info.dir.string();
    entry.data_dir = data_dir_text(ctx.config_dir, info.id);
    entry.built_in = info.built_in;
    entry.source = source_of(info);
  };

  nlohmann::json effects = nlohmann::json::array();
  for (const auto& effect : plugin::effect::registry::snapshot()) {
    summary::EffectEntry entry;
    common_fields(entry, effect.info, plugin::core::enabled::effect_map());
    if (effect.category) entry.group = lookup_locale_key(*effect.category, effect.info.locales).to_json();
    entry.icon = effect.icon;
    for (const auto& param : *effect.params) {
      entry.params.push_back(api::dto::to_json(api::dto::manifest_param_to_dto(param, effect.info.locales)));
    }
    effects.push_back(summary::effect_entry_json(entry));
  }
  nlohmann::json controllers = nlohmann::json::array();
  for (const auto& controller : plugin::controller::registry::snapshot()) {
    summary::PluginEntry entry;
    common_fields(entry, controller.info, plugin::core::enabled::controller_map());
    controllers.push_back(summary::plugin_entry_json(entry));
  }
  nlohmann::json extensions = nlohmann::json::array();
  for (const auto& extension : plugin::extension::registry::get_extension()) {
    summary::PluginEntry entry;
    common_fields(entry, extension.info, plugin::core::enabled::extension_map());
    using Kind = plugin::extension::registry::ExtensionPage::Kind;
    if (extension.page.kind == Kind::File) entry.page = std::make_pair(std::string("path"), extension.page.location);
    if (extension.page.kind == Kind::Url) entry.page = std::make_pair(std::string("url"), extension.page.location);
    extensions.push_back(summary::plugin_entry_json(entry));
  }
  return nlohmann::json{
      {"controllers", std::move(controllers)}, {"effects", std::move(effects)}, {"extensions", std::move(extensions)}};
}

MethodResult set_effect_plugins_enabled(HandlerContext& ctx, const nlohmann::json& params) {
  if (auto ready = ensure_plugins_ready(ctx); !ready) return std::move(ready).take_error();
  auto ids = plugin_ids_param(params);
  if (!ids) return std::move(ids).take_error();
  const bool enabled = enabled_param(params);
  {
    std::lock_guard change(plugin::core::enabled::change_mutex());
    auto& map = plugin::core::enabled::effect_map();
    auto lists = state_changes(map.snapshot(), *ids, enabled);
    // A switch to the state a plugin already has changes nothing, and nothing is saved.
    if (!lists.off.empty() || !lists.on.empty()) {
      map.set(*ids, enabled);
      save_enabled_map(ctx, PluginKind::Effect, "[ws] Failed to save effect plugin enabled state");
    }
  }
  ctx.broadcaster->emit("plugins-changed", nullptr);
  return nlohmann::json(nullptr);
}

MethodResult set_extension_plugins_enabled(HandlerContext& ctx, const nlohmann::json& params) {
  if (auto ready = ensure_plugins_ready(ctx); !ready) return std::move(ready).take_error();
  auto ids = plugin_ids_param(params);
  if (!ids) return std::move(ids).take_error();
  const bool enabled = enabled_param(params);
  std::lock_guard change(plugin::core::enabled::change_mutex());
  auto& map = plugin::core::enabled::extension_map();
  auto lists = state_changes(map.snapshot(), *ids, enabled);
  if (!lists.off.empty() || !lists.on.empty()) {
    map.set(*ids, enabled);
    save_enabled_map(ctx, PluginKind::Extension, "[ws] Failed to save extension plugin enabled state");
  }
  if (ctx.extensions) {
    for (const auto& id : lists.off) ctx.extensions->stop_extension(id);
    for (const auto& id : lists.on) ctx.extensions->start_extension_by_id(id);
  }
  ctx.broadcaster->emit("plugins-changed", nullptr);
  if (!lists.off.empty()) manager::emit_devices_changed(*ctx.devices, *ctx.broadcaster);
  return nlohmann::json(nullptr);
}

MethodResult set_controller_plugins_enabled(HandlerContext& ctx, const nlohmann::json& params) {
  if (auto ready = ensure_plugins_ready(ctx); !ready) return std::move(ready).take_error();
  auto ids = plugin_ids_param(params);
  if (!ids) return std::move(ids).take_error();
  const bool enabled = enabled_param(params);
  std::lock_guard change(plugin::core::enabled::change_mutex());
  auto& map = plugin::core::enabled::controller_map();
  auto lists = state_changes(map.snapshot(), *ids, enabled);
  if (!lists.off.empty() || !lists.on.empty()) {
    map.set(*ids, enabled);
    save_enabled_map(ctx, PluginKind::Controller, "[ws] Failed to save plugin enabled state");
  }
  if (!lists.off.empty()) {
    auto ports = manager::devices::remove_candidates_batch(*ctx.devices, lists.off, ctx.broadcaster);
    if (ctx.telemetry) {
      for (const auto& port : ports) {
        ctx.telemetry->capture("device_disconnected", telemetry::events::device_disconnected_properties(port));
      }
    }
    if (!ports.empty()) manager::emit_devices_changed(*ctx.devices, *ctx.broadcaster);
  }
  // A port the switched-off plugin served may have another plugin that matches it, and one that
  // was switched on may serve ports: either way the ports are looked at again.
  if (!lists.off.empty() || !lists.on.empty()) scan_new_controllers_and_emit(ctx);
  return nlohmann::json(nullptr);
}

MethodResult delete_plugin(HandlerContext& ctx, const nlohmann::json& params) {
  if (auto ready = ensure_plugins_ready(ctx); !ready) return std::move(ready).take_error();
  auto id = required_string_param(params, "pluginId");
  if (!id) return std::move(id).take_error();
  const bool delete_data = flag_param(params, "deleteData");
  if (auto loaded = loaded_plugin(*id); loaded && loaded->built_in) {
    return common::fail(fmt::format("Cannot delete built-in plugin '{}'. Use reset_plugin instead.", *id));
  }
  std::lock_guard change(plugin::core::enabled::change_mutex());
  auto affected = affected_list(*id, ctx.config_dir);
  // Gone for good, it stays recorded as off, so a copy dropped in again later is not switched on
  // behind the user's back; a copy that overrode a built-in of the same id gives the built-in back
  // as it was.
  const bool built_in_returns = ships_with_core(*id);
  std::vector<PluginEnabledEntry> off;
  if (!built_in_returns) {
    for (const auto& ref : affected) off.push_back({ref.id, false, ref.kind});
  }
  std::optional<UnloadedPlugins> unloaded;
  auto removed = remove_from_store(ctx, *id, delete_data, off, unloaded, affected);
  if (!unloaded) unloaded.emplace();
  if (!removed) {
    logger::warn(kLogTarget, "[ws] Plugin delete failed", {{"id", *id}, {"err", removed.error()}});
    return fail_change(ctx, *unloaded, removed.error());
  }
  rebuild_registries(ctx.config_dir, "[ws] Plugin reload after delete failed");
  if (built_in_returns) {
    restore_plugin_enabled_state(ctx, *unloaded);
  } else {
    unloaded->release();
  }
  reload_plugins_and_emit(ctx);
  return nlohmann::json(nullptr);
}

MethodResult reset_plugin(HandlerContext& ctx, const nlohmann::json& params) {
  if (auto ready = ensure_plugins_ready(ctx); !ready) return std::move(ready).take_error();
  auto id = required_string_param(params, "pluginId");
  if (!id) return std::move(id).take_error();
  const bool reset_data = flag_param(params, "resetData");
  std::lock_guard change(plugin::core::enabled::change_mutex());
  auto affected = affected_list(*id, ctx.config_dir);
  std::optional<UnloadedPlugins> unloaded;
  auto removed = remove_from_store(ctx, *id, reset_data, {}, unloaded, affected);
  if (!unloaded) unloaded.emplace();
  if (!removed) {
    logger::warn(kLogTarget, "[ws] Plugin reset failed", {{"id", *id}, {"err", removed.error()}});
    return fail_change(ctx, *unloaded, removed.error());
  }
  rebuild_registries(ctx.config_dir, "[ws] Plugin reload after reset failed");
  restore_plugin_enabled_state(ctx, *unloaded);
  reload_plugins_and_emit(ctx);
  return nlohmann::json(nullptr);
}

MethodResult import_plugin_package(HandlerContext&, const nlohmann::json& params) {
  auto file_name = required_string_param(params, "fileName");
  if (!file_name) return std::move(file_name).take_error();
  if (!params.is_object() || !params.contains("data") || !params["data"].is_string()) {
    return common::fail("Missing param: data");
  }
  auto bytes = common::base64::decode(params["data"].get_ref<const std::string&>());
  if (!bytes) return common::fail(fmt::format("Invalid base64 data: {}", bytes.error()));
  auto created = plugin::import_package::sessions().create_import_session(*file_name, *bytes);
  if (!created) return std::move(created).take_error();
  nlohmann::json plugins = nlohmann::json::array();
  for (const auto& summary : created->plugins) plugins.push_back(summary.to_json());
  return nlohmann::json{
      {"sessionId", created->session_id}, {"sourceName", created->source_name}, {"plugins", std::move(plugins)}};
}

MethodResult install_plugins(HandlerContext& ctx, const nlohmann::json& params) {
  if (auto ready = ensure_plugins_ready(ctx); !ready) return std::move(ready).take_error();
  auto session_id = required_string_param(params, "sessionId");
  if (!session_id) return std::move(session_id).take_error();
  auto ids = plugin_ids_param(params);
  if (!ids) return std::move(ids).take_error();
  // A failed install is logged with the plugins it was for and why.
  auto fail_install = [&ids](common::Error error) -> MethodResult {
    logger::warn(kLogTarget, "[ws] Plugin install failed",
                 {{"ids", fmt::to_string(fmt::join(*ids, ", "))}, {"err", error.message}});
    return error;
  };
  auto& store = plugin::import_package::sessions();
  auto selected = store.session_plugins(*session_id, *ids);
  if (!selected) return fail_install(std::move(selected).take_error());
  std::lock_guard change_lock(plugin::core::enabled::change_mutex());
  std::vector<PluginRef> affected;
  std::vector<PluginKind> kinds;
  for (const auto& plugin : *selected) {
    auto kind = plugin_kind_from_type(plugin.plugin_type);
    if (!kind) {
      return fail_install(
          common::fail(fmt::format("Unsupported plugin type '{}' for '{}'", plugin.plugin_type, plugin.id)));
    }
    // Refused before anything is taken out of service: the installed copy keeps running.
    if (auto loadable = plugin::core::import::check_plugin_dir(plugin.plugin_dir); !loadable) {
      // The session may have ended meanwhile (a newer import took its room, it expired or was
      // cancelled), taking its folder along: that is the answer then, not the missing files.
      if (auto open = store.session_plugins(*session_id, {}); !open) return fail_install(std::move(open).take_error());
      return fail_install(std::move(loadable).take_error());
    }
    kinds.push_back(*kind);
    if (find_plugin_entry(plugin.id, ctx.config_dir)) affected.push_back({plugin.id, *kind});
  }
  // Taken out of service only once every new copy is staged and the change recorded: a package
  // that does not fit never interrupts the installed plugins.
  auto change = begin_store_change(ctx);
  if (!change) {
    // The session ends as an install ends it, whatever the outcome.
    store.cancel_import_session(*session_id);
    return fail_install(std::move(change).take_error());
  }
  auto installed = store.install_from_session(*session_id, *ids, *change);
  if (!installed) return fail_install(std::move(installed).take_error());
  // An update keeps the stored state of the copy it replaced; a plugin new to the store starts
  // switched on.
  for (size_t i = 0; i < selected->size(); ++i) {
    const auto& id = (*selected)[i].id;
    if (!find_plugin_entry(id, ctx.config_dir))
      change->record_state({id, std::string(plugin_kind_text(kinds[i])), true});
  }
  if (auto prepared = change->prepare(); !prepared) return fail_install(std::move(prepared).take_error());
  auto unloaded = unload_removed_plugins(ctx, affected);
  auto committed = change->commit();
  save_kept_registry_index(ctx);
  if (!committed) {
    (void)fail_install(common::fail(committed.error()));
    return fail_change(ctx, unloaded, committed.error());
  }
  for (const auto& id : *installed) {
    logger::info(kLogTarget, "[plugins] Installed plugin from package import", {{"id", id}});
  }
  rebuild_registries(ctx.config_dir, "[ws] Plugin reload after install failed");

  std::vector<PluginEnabledEntry> entries;
  for (size_t i = 0; i < selected->size(); ++i) {
    const auto& id = (*selected)[i].id;
    entries.push_back({id, unloaded.was_enabled(id).value_or(true), kinds[i]});
  }
  unloaded.release();
  apply_extension_enabled_states(ctx, entries);
  reload_plugins_and_emit(ctx);
  return nlohmann::json(*installed);
}

MethodResult cancel_plugin_import(HandlerContext&, const nlohmann::json& params) {
  auto session_id = required_string_param(params, "sessionId");
  if (!session_id) return std::move(session_id).take_error();
  plugin::import_package::sessions().cancel_import_session(*session_id);
  return nlohmann::json(nullptr);
}

MethodResult get_plugin_dir(HandlerContext& ctx, const nlohmann::json&) {
  return nlohmann::json(plugin::core::PluginPaths::for_config_dir(ctx.config_dir).plugins_dir.string());
}

MethodResult open_plugin_dir(HandlerContext& ctx, const nlohmann::json& params) {
  fs::path dir = plugin::core::PluginPaths::for_config_dir(ctx.config_dir).plugins_dir;
  if (auto id = optional_string_param(params, "pluginId")) {
    auto loaded = loaded_plugin(*id);
    dir = loaded ? loaded->dir : plugin::core::plugin_install_dir(ctx.config_dir, *id);
  }
  if (auto made = common::create_dirs(dir); !made) {
    return common::fail(fmt::format("Failed to create plugin dir: {}", made.error()));
  }
  if (auto opened = platform::open_in_explorer(dir); !opened) {
    return common::fail(fmt::format("Failed to open directory: {}", opened.error()));
  }
  return nlohmann::json(nullptr);
}

MethodResult open_plugin_data_dir(HandlerContext& ctx, const nlohmann::json& params) {
  auto id = required_string_param(params, "pluginId");
  if (!id) return std::move(id).take_error();
  auto dir = plugin::core::plugin_data_dir(ctx.config_dir, *id);
  if (auto made = common::create_dirs(dir); !made) {
    return common::fail(fmt::format("Failed to create data dir: {}", made.error()));
  }
  if (auto opened = platform::open_in_explorer(dir); !opened) {
    return common::fail(fmt::format("Failed to open directory: {}", opened.error()));
  }
  return nlohmann::json(nullptr);
}

}  // namespace server::handler
