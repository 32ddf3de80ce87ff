#pragma once
// "manifest.json": the fields every plugin kind shares. The kind-specific sections (a controller's
// "match", an effect's "params") are read from the same text by their own readers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace plugin::core {

// Native modules of an extension whose permissions hold "native"; every path is relative to the
// plugin folder.
struct PluginNativeManifest {
  std::vector<std::string> module_dirs;
  std::vector<std::string> dll_dirs;
  std::vector<std::string> preload_dlls;

  bool operator==(const PluginNativeManifest&) const = default;
};

struct PluginManifest {
  std::string id;
  std::string version;
  std::string name;  // display text or locale key
  std::string publisher;
  std::optional<std::string> description;  // display text or locale key
  std::optional<std::string> repository;
  std::optional<std::string> license;
  std::string type;                      // "controller", "effect" or "extension"; anything else is registered nowhere
  std::string language;                  // only "lua" is registered
  std::string entry;                     // the start script, relative to the plugin folder
  std::vector<std::string> permissions;  // as written, duplicates kept
  PluginNativeManifest native;
  std::optional<std::string> page;      // extension page file, relative to the plugin folder
  std::optional<std::string> page_url;  // extension page address

  bool has_permission(std::string_view name) const;
  bool operator==(const PluginManifest&) const = default;
};

common::Status decode(const common::json::Value& v, PluginNativeManifest& out);
common::Status decode(const common::json::Value& v, PluginManifest& out);

// The whole text of "manifest.json"; the error is the reader's message with its position.
common::Result<PluginManifest> read_plugin_manifest(std::string_view text);

}  // namespace plugin::core
