#pragma once
// The extension registry: every loaded extension plugin with its page and native-module lists.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/core/registry.h"

namespace plugin::extension::registry {

// Where an extension's page comes from.
struct ExtensionPage {
  enum class Kind : uint8_t { None, File, Url };

  Kind kind = Kind::None;
  std::string location;  // File: the resolved path as text; Url: the address as declared

  static ExtensionPage none() { return {}; }
  static ExtensionPage file(std::string path) { return {Kind::File, std::move(path)}; }
  static ExtensionPage url(std::string address) { return {Kind::Url, std::move(address)}; }
  bool operator==(const ExtensionPage&) const = default;
};

struct ExtensionPluginEntry {
  ExtensionPage page;
  core::PluginInfo info;
  // From the manifest's "native" section; used only when the permissions hold "native".
  std::vector<std::string> module_dirs;
  std::vector<std::string> dll_dirs;
  std::vector<std::string> preload_dlls;
};

core::registry::RegistrySlot<ExtensionPluginEntry>& slot();
// The whole current list, in registry order; empty before the first build. Callers search it.
core::registry::RegistrySlot<ExtensionPluginEntry>::Snapshot get_extension();
// Builds the list from a scan; without `force` a list that holds entries is kept.
void load_extension_manifests(const std::vector<core::ScannedPlugin>& scanned, bool force);
// A copy whose locale table is shared.
ExtensionPluginEntry clone_extension_entry(const ExtensionPluginEntry& entry);

// The kind step of one scanned extension plugin: its page checked and its entry assembled.
common::Result<ExtensionPluginEntry> extension_entry(const core::ScannedPlugin& plugin, core::PluginInfo info);

}  // namespace plugin::extension::registry

namespace plugin::core::registry {

// The extension entries of a scan: the shared build steps with the extension kind step.
std::vector<extension::registry::ExtensionPluginEntry> collect_extension_entries(
    const std::vector<ScannedPlugin>& scanned, std::string_view type_text, std::string_view kind_word);

}  // namespace plugin::core::registry
