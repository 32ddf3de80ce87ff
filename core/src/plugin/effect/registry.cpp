#include "plugin/effect/registry.h"

namespace plugin::effect::registry {

common::Result<EffectPluginEntry> effect_entry(const core::ScannedPlugin& plugin, core::PluginInfo info) {
  auto manifest = read_effect_manifest(plugin.manifest_json);
  if (!manifest) return common::fail("Invalid manifest JSON: " + manifest.error());
  auto params = normalize_params(manifest->params);
  if (!params) return std::move(params).take_error();
  return EffectPluginEntry{std::move(info), std::move(manifest->category), std::move(manifest->icon),
                           std::make_shared<const std::vector<EffectParam>>(std::move(*params))};
}

core::registry::RegistrySlot<EffectPluginEntry>& slot() {
  static core::registry::RegistrySlot<EffectPluginEntry> instance;
  return instance;
}

RegistrySnapshot snapshot() { return slot().snapshot(); }

std::optional<EffectPluginEntry> find_effect(std::string_view id) {
  const auto list = snapshot();
  for (const auto& entry : *list) {
    if (entry.info.id == id) {
      return EffectPluginEntry{core::registry::clone_plugin_entry(entry.info), entry.category, entry.icon,
                               entry.params};
    }
  }
  return std::nullopt;
}

void load_effect_manifests(const std::vector<core::ScannedPlugin>& scanned, bool force) {
  core::registry::build_registry<EffectPluginEntry>(slot(), scanned, force, "effect", &effect_entry);
}

}  // namespace plugin::effect::registry
