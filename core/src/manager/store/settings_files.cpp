#include "manager/store/settings_files.h"

#include <fmt/format.h>

#include <set>

#include "common/files.h"
#include "common/json.h"
#include "logger/log.h"

namespace manager::store {

namespace fs = std::filesystem;
using common::fail;
constexpr std::string_view kLogTarget = "core_lib::manager::store";
using common::WriteFailure;

namespace {

// Writes one settings file through its temporary sibling, wording failures as "<verb> <what>".
common::Result<void> write_settings(const fs::path& path, std::string_view text, std::string_view what) {
  WriteFailure failure{};
  if (common::write_file_atomic(path, text, &failure)) return {};
  switch (failure.stage) {
    case WriteFailure::Stage::Create:
      return fail(fmt::format("Failed to create {} '{}': {}", what, failure.temporary.string(), failure.os_error));
    case WriteFailure::Stage::Write:
      return fail(fmt::format("Failed to write {} '{}': {}", what, failure.temporary.string(), failure.os_error));
    case WriteFailure::Stage::Move:
      return fail(fmt::format("Failed to move {} '{}' -> '{}': {}", what, failure.temporary.string(), path.string(),
                              failure.os_error));
  }
  return {};
}

}  // namespace

// core.json ---------------------------------------------------------------------------------

common::Result<fs::path> core_config_path(const fs::path& config_dir) {
  if (auto made = common::create_dirs(config_dir); !made) {
    return fail(fmt::format("Failed to create config dir '{}': {}", config_dir.string(), made.error()));
  }
  return config_dir / "core.json";
}

common::Result<api::dto::CoreConfigDto> load_core_config(const fs::path& config_dir) {
  auto path = core_config_path(config_dir);
  if (!path) return std::move(path).take_error();
  if (!common::metadata_readable(*path)) return api::dto::CoreConfigDto::defaults();
  auto text = common::read_text_file(*path);
  if (!text) return fail(fmt::format("Failed to read core config '{}': {}", path->string(), text.error()));
  auto config = common::json::from_text<api::dto::CoreConfigDto>(*text);
  if (!config) return fail(fmt::format("Failed to parse core config '{}': {}", path->string(), config.error()));
  return config;
}

common::Result<void> save_core_config(const fs::path& config_dir, const api::dto::CoreConfigDto& config) {
  auto path = core_config_path(config_dir);
  if (!path) return std::move(path).take_error();
  std::string text = common::json::dump_pretty(api::dto::to_ordered_json(config));
  // Saves from two clients must not share the temporary file.
  std::lock_guard guard(common::file_lock(*path));
  return write_settings(*path, text, "core config");
}

// plugins.json ------------------------------------------------------------------------------

namespace {

api::dto::EnabledMap& map_of(api::dto::PluginsStateDto& state, PluginKind kind) {
  switch (kind) {
    case PluginKind::Controller: return state.controller_plugins;
    case PluginKind::Extension: return state.extension_plugins;
    case PluginKind::Effect: return state.effect_plugins;
  }
  return state.controller_plugins;
}

api::dto::EnabledMap* map_named(api::dto::PluginsStateDto& state, std::string_view key) {
  if (key == "controllerPlugins") return &state.controller_plugins;
  if (key == "extensionPlugins") return &state.extension_plugins;
  if (key == "effectPlugins") return &state.effect_plugins;
  return nullptr;
}

// The three maps of plugins.json. A value that is not a boolean, or a map that is not an object,
// is skipped with a warning: one bad value must not cost the user's other choices. What the
// strict reading refuses for any other reason (not JSON, not an object, a map given twice) is an
// error.
common::Result<api::dto::PluginsStateDto> parse_plugins_state(std::string_view text, const fs::path& path) {
  auto tree = common::json::parse(text);
  if (!tree) return std::move(tree).take_error();
  api::dto::PluginsStateDto state;
  auto strict = api::dto::decode(*tree, state);
  if (strict) return state;
  if (tree->kind != common::json::Value::Kind::Object) return std::move(strict).take_error();
  state = {};
  std::set<std::string_view> seen;
  for (const auto& member : tree->members) {
    auto* map = map_named(state, member.key);
    if (map == nullptr) continue;
    if (!seen.insert(member.key).second) return std::move(strict).take_error();
    if (member.value.kind != common::json::Value::Kind::Object) {
      logger::warn(
          kLogTarget, "[plugins] Skipping invalid map in plugins state",
          {{"file", path}, {"key", member.key}, {"err", common::json::invalid_type(member.value, "a map").message}});
      continue;
    }
    for (const auto& entry : member.value.members) {
      if (entry.value.kind == common::json::Value::Kind::Bool) {
        (*map)[entry.key] = entry.value.boolean;
        continue;
      }
      logger::warn(kLogTarget, "[plugins] Skipping invalid entry in plugins state",
                   {{"file", path},
                    {"key", member.key},
                    {"id", entry.key},
                    {"err", common::json::invalid_type(entry.value, "a boolean").message}});
    }
  }
  return state;
}

}  // namespace

common::Result<fs::path> plugins_state_path(const fs::path& config_dir) {
  if (auto made = common::create_dirs(config_dir); !made) {
    return fail(fmt::format("Failed to create app config dir '{}': {}", config_dir.string(), made.error()));
  }
  return config_dir / "plugins.json";
}

common::Result<api::dto::EnabledMap> load_plugins_state(const fs::path& config_dir, PluginKind kind) {
  auto path = plugins_state_path(config_dir);
  if (!path) return std::move(path).take_error();
  if (!common::metadata_readable(*path)) return api::dto::EnabledMap{};
  auto text = common::read_text_file(*path);
  if (!text) return fail(fmt::format("Failed to read plugins state '{}': {}", path->string(), text.error()));
  auto state = parse_plugins_state(*text, *path);
  if (!state) return fail(fmt::format("Failed to parse plugins state '{}': {}", path->string(), state.error()));
  return std::move(map_of(*state, kind));
}

common::Result<api::dto::EnabledMap> load_controller_enabled_ids(const fs::path& config_dir) {
  return load_plugins_state(config_dir, PluginKind::Controller);
}
common::Result<api::dto::EnabledMap> load_extension_enabled_ids(const fs::path& config_dir) {
  return load_plugins_state(config_dir, PluginKind::Extension);
}
common::Result<api::dto::EnabledMap> load_effect_enabled_ids(const fs::path& config_dir) {
  return load_plugins_state(config_dir, PluginKind::Effect);
}

common::Result<void> save_plugins_state(const fs::path& config_dir, PluginKind kind,
                                        const api::dto::EnabledMap& enabled) {
  return save_plugins_state(config_dir, kind, [&enabled] { return enabled; });
}

common::Result<void> save_plugins_state(const fs::path& config_dir, PluginKind kind,
                                        const std::function<api::dto::EnabledMap()>& current) {
  auto path = plugins_state_path(config_dir);
  if (!path) return std::move(path).take_error();
  // The whole read-modify-write runs under the file's lock, so concurrent saves of different
  // kinds never drop each other's maps.
  std::lock_guard guard(common::file_lock(*path));
  api::dto::PluginsStateDto state;
  if (common::metadata_readable(*path)) {
    auto text = common::read_text_file(*path);
    if (!text) return fail(fmt::format("Failed to read plugins state '{}': {}", path->string(), text.error()));
    // Unreadable content is replaced: the user's latest choice matters more than a broken file.
    if (auto parsed = parse_plugins_state(*text, *path)) state = std::move(*parsed);
  }
  map_of(state, kind) = current();
  return write_settings(*path, common::json::dump_pretty(api::dto::to_ordered_json(state)), "plugins state");
}

common::Result<void> save_controller_enabled_ids(const fs::path& config_dir, const api::dto::EnabledMap& enabled) {
  return save_plugins_state(config_dir, PluginKind::Controller, enabled);
}
common::Result<void> save_extension_enabled_ids(const fs::path& config_dir, const api::dto::EnabledMap& enabled) {
  return save_plugins_state(config_dir, PluginKind::Extension, enabled);
}
common::Result<void> save_effect_enabled_ids(const fs::path& config_dir, const api::dto::EnabledMap& enabled) {
  return save_plugins_state(config_dir, PluginKind::Effect, enabled);
}

}  // namespace manager::store
