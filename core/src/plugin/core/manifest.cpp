#include "plugin/core/manifest.h"

#include <algorithm>

namespace plugin::core {

bool PluginManifest::has_permission(std::string_view name) const {
  return std::find(permissions.begin(), permissions.end(), name) != permissions.end();
}

common::Status decode(const common::json::Value& v, PluginNativeManifest& out) {
  return common::json::RecordReader("PluginNativeManifest")
      .defaulted("module_dirs", out.module_dirs)
      .defaulted("dll_dirs", out.dll_dirs)
      .defaulted("preload_dlls", out.preload_dlls)
      .read(v);
}

common::Status decode(const common::json::Value& v, PluginManifest& out) {
  // The declared order is the order of the array form and of the missing-field checks.
  return common::json::RecordReader("PluginManifest")
      .required("id", out.id)
      .required("version", out.version)
      .required("name", out.name)
      .required("publisher", out.publisher)
      .optional("description", out.description)
      .optional("repository", out.repository)
      .optional("license", out.license)
      .required("type", out.type)
      .required("language", out.language)
      .required("entry", out.entry)
      .defaulted("permissions", out.permissions)
      .defaulted("native", out.native)
      .optional("page", out.page)
      .optional("page_url", out.page_url)
      .read(v);
}

common::Result<PluginManifest> read_plugin_manifest(std::string_view text) {
  return common::json::from_text<PluginManifest>(text);
}

}  // namespace plugin::core
