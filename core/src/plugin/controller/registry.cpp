#include "plugin/controller/registry.h"

#include <fmt/format.h>

namespace plugin::controller::registry {

core::registry::RegistrySlot<ControllerPluginEntry>& slot() {
  static core::registry::RegistrySlot<ControllerPluginEntry> registry;
  return registry;
}

RegistrySnapshot snapshot() { return slot().snapshot(); }

common::Result<ControllerPluginEntry> controller_entry(const core::ScannedPlugin& plugin, core::PluginInfo info) {
  auto manifest = read_controller_manifest(plugin.manifest_json);
  if (!manifest) return common::fail(fmt::format("Invalid manifest JSON: {}", manifest.error()));
  if (!manifest->match) return common::fail("Controller plugin manifest missing 'match' section");
  auto match = compile(*manifest->match);
  if (!match) return std::move(match).take_error();
  return ControllerPluginEntry{std::move(info), std::move(*match)};
}

void load_controller_manifests(const std::vector<core::ScannedPlugin>& scanned, bool force) {
  core::registry::build_registry<ControllerPluginEntry>(slot(), scanned, force, "controller", controller_entry);
}

}  // namespace plugin::controller::registry
