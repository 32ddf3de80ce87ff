#include "plugin/extension/registry.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/text.h"

namespace plugin::extension::registry {
namespace {

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Path bytes as UTF-8 text, each byte that is not part of a well-formed character as U+FFFD.
std::string lossy_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (common::valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    auto cp = common::decode_utf8_at(bytes, pos);
    if (cp.value == 0xFFFD) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes, pos, cp.length);
    }
    pos += cp.length;
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

common::Result<ExtensionPage> page_of(const core::ScannedPlugin& plugin) {
  const auto& manifest = plugin.manifest;
  if (manifest.page && manifest.page_url) {
    return common::fail(fmt::format("Extension '{}' must not declare both 'page' and 'page_url'", manifest.id));
  }
  if (manifest.page) {
    auto path = core::registry::resolve_plugin_path(plugin.dir, *manifest.page, "Extension page");
    if (!path) return std::move(path).take_error();
    auto text = lossy_text(*path);
    if (!regular_file_at(*path)) return common::fail(fmt::format("Declared extension page '{}' does not exist", text));
    return ExtensionPage::file(std::move(text));
  }
  if (manifest.page_url) {
    // Exact, case included: the page is loaded by a browser view that only takes these two.
    const auto& url = *manifest.page_url;
    if (!starts_with(url, "http://") && !starts_with(url, "https://")) {
      return common::fail(fmt::format("Extension page_url must use http:// or https:// scheme, got: {}", url));
    }
    return ExtensionPage::url(url);
  }
  return ExtensionPage::none();
}

}  // namespace

core::registry::RegistrySlot<ExtensionPluginEntry>& slot() {
  static core::registry::RegistrySlot<ExtensionPluginEntry> registry;
  return registry;
}

core::registry::RegistrySlot<ExtensionPluginEntry>::Snapshot get_extension() { return slot().snapshot(); }

common::Result<ExtensionPluginEntry> extension_entry(const core::ScannedPlugin& plugin, core::PluginInfo info) {
  auto page = page_of(plugin);
  if (!page) return std::move(page).take_error();
  const auto& native = plugin.manifest.native;
  return ExtensionPluginEntry{std::move(*page), std::move(info), native.module_dirs, native.dll_dirs,
                              native.preload_dlls};
}

void load_extension_manifests(const std::vector<core::ScannedPlugin>& scanned, bool force) {
  auto& registry = slot();
  if (!registry.needs_build(force)) return;
  registry.store(core::registry::collect_extension_entries(scanned, "extension", "extension"));
}

ExtensionPluginEntry clone_extension_entry(const ExtensionPluginEntry& entry) {
  return ExtensionPluginEntry{entry.page, core::registry::clone_plugin_entry(entry.info), entry.module_dirs,
                              entry.dll_dirs, entry.preload_dlls};
}

}  // namespace plugin::extension::registry

namespace plugin::core::registry {

std::vector<extension::registry::ExtensionPluginEntry> collect_extension_entries(
    const std::vector<ScannedPlugin>& scanned, std::string_view type_text, std::string_view kind_word) {
  return collect_entries<extension::registry::ExtensionPluginEntry>(scanned, type_text, kind_word,
                                                                    extension::registry::extension_entry);
}

}  // namespace plugin::core::registry
