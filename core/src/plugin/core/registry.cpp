#include "plugin/core/registry.h"

#include <cctype>

#include "common/text.h"

namespace plugin::core::registry {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "C:" and the like: a drive prefix makes a path absolute or drive-relative, never folder-relative.
bool has_drive_prefix(std::string_view text) {
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 && text[1] == ':';
}

}  // namespace

common::Result<std::filesystem::path> resolve_plugin_path(const std::filesystem::path& dir, std::string_view raw,
                                                          std::string_view label) {
  auto trimmed = common::trim_unicode(raw);
  if (trimmed.empty()) return common::fail(fmt::format("{} path cannot be empty", label));
  // Manifests are written on Windows as often as not, so both separators count. A leading one
  // also covers the UNC forms ("\\server", "//server").
  if (has_drive_prefix(trimmed) || is_separator(trimmed.front())) {
    return common::fail(fmt::format("{} path '{}' must stay relative to the plugin directory", label, trimmed));
  }
  std::string normalised;
  normalised.reserve(trimmed.size());
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t end = start;
    while (end < trimmed.size() && !is_separator(trimmed[end])) ++end;
    // Any ".." is refused, even one that would stay inside the folder.
    if (trimmed.substr(start, end - start) == "..") {
      return common::fail(fmt::format("{} path '{}' cannot escape the plugin directory", label, trimmed));
    }
    normalised.append(trimmed.substr(start, end - start));
    if (end < trimmed.size()) normalised.push_back('/');
    start = end + 1;
  }
  return dir / normalised;
}

PluginInfo build_plugin_info(const ScannedPlugin& plugin) {
  return locales::assemble_plugin_info(plugin.manifest, locales::load_locales(plugin.dir / "locales"), plugin.dir,
                                       plugin.entry_path, plugin.built_in);
}

PluginInfo clone_plugin_entry(const PluginInfo& info) {
  // Texts, lists and paths are copied; the locale table is shared.
  return info;
}

}  // namespace plugin::core::registry
