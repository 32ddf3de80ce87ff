#pragma once
// Start-up and reload of the plugins: the roots to scan, the store folders, the import of the
// plugins waiting in import/plugin and import/plugin-dev, the copy routines shared with the
// package install, and loading the three registries from one scan.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "model/startup_status.h"
#include "plugin/core/corignore.h"
#include "plugin/core/paths.h"
#include "plugin/core/registry_index.h"
#include "plugin/core/scan.h"
#include "plugin/core/store_change.h"

namespace plugin::core {

// One folder to scan; the folder itself is level 0.
struct PluginRoot {
  std::filesystem::path dir;
  uint32_t max_depth = 1;
  bool built_in = false;
};

// One plugin an import run processed.
struct PluginImportOutcome {
  std::string plugin_id;
  std::optional<std::string> error;  // present exactly when `success` is false
  bool success = false;
};

using ImportProgressFn = std::function<void(const runtime::PluginImportProgressDto&)>;

namespace import {

void ensure_plugin_dirs(const PluginPaths& paths);
// Moves every folder directly in plugins/ that is not named by a hashed id and holds a manifest
// (down to three levels) into import/plugin under the same name.
void relocate_unhashed_plugins(const PluginPaths& paths);

// What an import run records besides the files: the writer of plugins.json for the states it
// records, and which imported plugins are recorded as switched on (none without it).
struct ImportOptions {
  store_change::Settings states;
  std::function<bool(std::string_view id)> record_enabled;
};

// Imports import/plugin (deleting each source after its import) and then import/plugin-dev (kept),
// each plugin one change of the store (store_change) that also writes its registry.json entry.
// `progress` gets the record after every change: at the start, as each plugin begins and ends, and
// at the end; a run with nothing waiting reports nothing.
std::vector<PluginImportOutcome> import_pending_plugins(const PluginPaths& paths, const ImportProgressFn& progress,
                                                        const ImportOptions& options = {});
std::vector<PluginImportOutcome> import_from_root(const PluginPaths& paths, const std::filesystem::path& root,
                                                  RegistrySource source, bool delete_source,
                                                  runtime::PluginImportProgressDto& record,
                                                  const ImportProgressFn& progress, const ImportOptions& options = {});
// Plugins found below the folder (depth 3); 0 when it is not a folder.
uint64_t scan_import_root(const std::filesystem::path& dir);

// Whether the registries would load the plugin and its entry script would compile: an effect's
// fields and parameters, a controller's match section, an extension's page; an effect, controller
// or extension must be written in Lua, and its entry script must compile under the rules of the
// state that runs it. Other types are not loaded by any registry and pass. The error is the
// reason it would not load (for a script, the compiler's message).
common::Status check_loadable(const ScannedPlugin& plugin);
// The same for the plugin folder `dir`, whose manifest and entry script are read first.
common::Status check_plugin_dir(const std::filesystem::path& dir);

// Copies regular files and folders only: links and special files are skipped with a warning.
// `root` is the folder the ignore rules are relative to. The first I/O error ends the copy.
common::Status copy_plugin_files(const std::filesystem::path& source, const std::filesystem::path& dest,
                                 const corignore::IgnoreMatcher& matcher, const std::vector<std::string>& skip_dirs);
common::Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& dest);
// Copies one regular file into a new file `to` with the source's permissions; an error is the
// system's text (a full disk gives "No space left on device").
common::Status copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to);
bool contains_manifest(const std::filesystem::path& dir, uint32_t depth);
std::set<std::string> dev_import_plugin_ids(const PluginPaths& paths);

// A 16-character name of digits and lowercase a-f.
bool is_hashed_dir_name(std::string_view name);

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

}  // namespace plugin::core
