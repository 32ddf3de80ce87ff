#include "plugin/core/registry.h"

#include <algorithm>

#include "common/text.h"

namespace plugin::core::registry {

common::Result<std::filesystem::path> resolve_plugin_path(const std::filesystem::path& dir, std::string_view raw,
                                                          std::string_view label) {
  std::string_view trimmed = common::trim_unicode(raw);
  if (trimmed.empty()) return common::fail(fmt::format("{} path cannot be empty", label));
  auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A leading separator (root or UNC prefix) or a drive prefix such as "C:" makes the path absolute
  // or drive-relative on the system the plugin may come from.
  if (is_separator(trimmed.front()) || (trimmed.size() >= 2 && is_ascii_letter(trimmed[0]) && trimmed[1] == ':')) {
    return common::fail(fmt::format("{} path '{}' must stay relative to the plugin directory", label, trimmed));
  }
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t end = start;
    while (end < trimmed.size() && !is_separator(trimmed[end])) ++end;
    if (trimmed.substr(start, end - start) == "..") {
      return common::fail(fmt::format("{} path '{}' cannot escape the plugin directory", label, trimmed));
    }
    start = end + 1;
  }
  // Both separators split components; on this system only "/" does, so "\" is rewritten.
  std::string relative(trimmed);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return dir / relative;
}

}  // namespace plugin::core::registry
