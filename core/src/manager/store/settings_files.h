#pragma once
// Core's own settings files in the configuration folder: core.json and plugins.json.
// Every operation reads or writes the file anew; nothing is cached.

#include <filesystem>
#include <functional>

#include "common/result.h"
#include "model/settings.h"
#include "model/shared.h"

namespace manager::store {

// core.json ---------------------------------------------------------------------------------

// Creates the folder (and its parents), then gives "<dir>/core.json".
common::Result<std::filesystem::path> core_config_path(const std::filesystem::path& config_dir);
// A missing file gives the default record; nothing is written.
common::Result<api::dto::CoreConfigDto> load_core_config(const std::filesystem::path& config_dir);
common::Result<void> save_core_config(const std::filesystem::path& config_dir, const api::dto::CoreConfigDto& config);

// plugins.json ------------------------------------------------------------------------------

enum class PluginKind { Controller, Extension, Effect };

common::Result<std::filesystem::path> plugins_state_path(const std::filesystem::path& config_dir);
// A missing file gives an empty map; an unparsable one is an error.
common::Result<api::dto::EnabledMap> load_plugins_state(const std::filesystem::path& config_dir, PluginKind kind);
common::Result<api::dto::EnabledMap> load_controller_enabled_ids(const std::filesystem::path& config_dir);
common::Result<api::dto::EnabledMap> load_extension_enabled_ids(const std::filesystem::path& config_dir);
common::Result<api::dto::EnabledMap> load_effect_enabled_ids(const std::filesystem::path& config_dir);

// Replaces one kind's map and keeps the other two (an unparsable file counts as empty).
common::Result<void> save_plugins_state(const std::filesystem::path& config_dir, PluginKind kind,
                                        const api::dto::EnabledMap& enabled);
// The same with the map taken while the file is locked, so that of two writers the one that
// writes last also writes the newest map.
common::Result<void> save_plugins_state(const std::filesystem::path& config_dir, PluginKind kind,
                                        const std::function<api::dto::EnabledMap()>& current);
common::Result<void> save_controller_enabled_ids(const std::filesystem::path& config_dir,
                                                 const api::dto::EnabledMap& enabled);
common::Result<void> save_extension_enabled_ids(const std::filesystem::path& config_dir,
                                                const api::dto::EnabledMap& enabled);
common::Result<void> save_effect_enabled_ids(const std::filesystem::path& config_dir,
                                             const api::dto::EnabledMap& enabled);

}  // namespace manager::store
