#include "plugin/core/import.h"

#include <system_error>

#include "common/files.h"
#include "logger/log.h"
#include "plugin/controller/registry.h"
#include "plugin/effect/registry.h"
#include "plugin/extension/registry.h"

namespace plugin::core {
namespace {

constexpr std::string_view kLogTarget = "core_lib::plugin::core::import";

// The path's components without "." and without the empty name a trailing separator leaves.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// The same path written the same way, component by component; links are not resolved, so two
// spellings of one folder through a link count as different paths.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// Something is there (links followed); an unreadable path counts as nothing.
bool something_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

namespace import {

void ensure_plugin_dirs(const PluginPaths& paths) {
  for (const auto* dir :
       {&paths.import_plugin_dir, &paths.import_plugin_dev_dir, &paths.plugins_dir, &paths.data_dir}) {
    if (auto made = common::create_dirs(*dir); !made) {
      logger::warn(kLogTarget, "[plugins] Failed to create directory", {{"dir", *dir}, {"err", made.error()}});
    }
  }
}

void relocate_unhashed_plugins(const PluginPaths&) {
  // Moving stray store folders into the import folder arrives with the importer.
}

std::vector<ImportOutcome> import_pending_plugins(const PluginPaths&, RegistryIndex&, runtime::StartupStatusTracker&) {
  // No importer yet: nothing waiting is taken, so no progress is reported either.
  return {};
}

std::vector<PluginRoot> plugin_roots(const PluginPaths& paths, bool builtin_only,
                                     const std::optional<std::filesystem::path>& builtin_dir) {
  std::vector<PluginRoot> roots;
  bool builtin_present = builtin_dir && something_at(*builtin_dir);
  if (builtin_only) {
    if (builtin_present) roots.push_back({*builtin_dir, 1, true});
    return roots;
  }
  roots.push_back({paths.plugins_dir, 1, false});
  if (builtin_present && !same_path(*builtin_dir, paths.plugins_dir)) roots.push_back({*builtin_dir, 1, true});
  return roots;
}

std::vector<PluginRoot> plugin_roots(const std::filesystem::path& config_dir, bool builtin_only) {
  return plugin_roots(PluginPaths::for_config_dir(config_dir), builtin_only, builtin_plugins_dir());
}

std::vector<ScannedPlugin> scan_plugin_roots(std::vector<PluginRoot> roots) {
  std::vector<ScannedPlugin> out;
  for (auto& root : roots) {
    auto found = scan::scan_roots({std::move(root.dir)}, root.max_depth);
    for (auto& plugin : found) {
      plugin.built_in = root.built_in;
      out.push_back(std::move(plugin));
    }
  }
  return out;
}

namespace {
void build_all(std::vector<PluginRoot> roots, bool force) {
  auto scanned = scan_plugin_roots(std::move(roots));
  effect::registry::load_effect_manifests(scanned, force);
  controller::registry::load_controller_manifests(scanned, force);
  extension::registry::load_extension_manifests(scanned, force);
}
}  // namespace

void load_plugin_registries(std::vector<PluginRoot> roots) { build_all(std::move(roots), false); }

void reload_plugin_registries(std::vector<PluginRoot> roots) { build_all(std::move(roots), true); }

}  // namespace import

namespace registry_index {
RegistryIndex load_registry_index(const std::filesystem::path&) { return RegistryIndex{}; }
}  // namespace registry_index

}  // namespace plugin::core
