#pragma once
// The effect registry: every loaded effect plugin with its category, icon and parameters.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/core/registry.h"
#include "plugin/effect/params.h"

namespace plugin::effect::registry {

struct EffectPluginEntry {
  core::PluginInfo info;
  std::optional<std::string> category;
  std::optional<std::string> icon;
  std::shared_ptr<const std::vector<EffectParam>> params;  // shared by every copy, never null
};

using RegistrySnapshot = core::registry::RegistrySlot<EffectPluginEntry>::Snapshot;

core::registry::RegistrySlot<EffectPluginEntry>& slot();
RegistrySnapshot snapshot();
// A copy of the first entry with that id (texts copied, params and locales shared).
std::optional<EffectPluginEntry> find_effect(std::string_view id);
void load_effect_manifests(const std::vector<core::ScannedPlugin>& scanned, bool force);

// The kind step of one scanned effect plugin: its manifest's effect fields and parameters.
common::Result<EffectPluginEntry> effect_entry(const core::ScannedPlugin& plugin, core::PluginInfo info);

}  // namespace plugin::effect::registry
