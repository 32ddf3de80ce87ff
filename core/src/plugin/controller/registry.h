#pragma once
// The controller registry: every loaded controller plugin with the compiled "match" section that
// decides which ports it serves.

#include <vector>

#include "plugin/controller/manifest.h"
#include "plugin/core/registry.h"

namespace plugin::controller::registry {

struct ControllerPluginEntry {
  core::PluginInfo info;
  CompiledMatch match;
};

using RegistrySnapshot = core::registry::RegistrySlot<ControllerPluginEntry>::Snapshot;

core::registry::RegistrySlot<ControllerPluginEntry>& slot();
// The current list, in registry order; empty before the first build.
RegistrySnapshot snapshot();
// Builds the list from a scan; without `force` a list that holds entries is kept.
void load_controller_manifests(const std::vector<core::ScannedPlugin>& scanned, bool force);

// The kind step of one scanned controller plugin.
common::Result<ControllerPluginEntry> controller_entry(const core::ScannedPlugin& plugin, core::PluginInfo info);

}  // namespace plugin::controller::registry
