#pragma once
// Plugin translations: the "locales" folder of a plugin (one JSON file per locale code), the
// lookup of a manifest text in it, and the descriptive record every registry entry carries.
//
// Core never picks a language: a looked-up text carries every translation found, and the client
// chooses.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plugin::core {

struct PluginManifest;

namespace locales {

struct PluginLocale {
  std::string locale_code;  // the file stem, trimmed; never empty
  nlohmann::json document;  // only an object answers lookups
};

// One plugin's locales in folder-listing order. Immutable once loaded and shared by every copy of
// the plugin's entries; it lives as long as the last holder.
using LocaleTable = std::shared_ptr<const std::vector<PluginLocale>>;

// A manifest text with its translations by locale code.
struct LocalizedText {
  std::string raw;
  std::map<std::string, std::string> by_locale;

  // {"raw": ..., "byLocale": {...}}, "byLocale" left out when empty.
  nlohmann::json to_json() const;
  bool operator==(const LocalizedText&) const = default;
};

// Never fails: unreadable files are logged and left out; a missing folder gives an empty table.
LocaleTable load_locales(const std::filesystem::path& dir);

// Texts of 1 to 63 bytes without a blank are looked up in every locale, a flat member before the
// dotted path; anything else comes back with `raw` alone.
LocalizedText lookup_locale_key(std::string_view text, const LocaleTable& table);

}  // namespace locales

// The descriptive part of every registry entry.
struct PluginInfo {
  std::string id;
  std::string version;
  std::string name;  // display text or locale key
  std::string publisher;
  std::vector<std::string> permissions;
  std::filesystem::path dir;
  std::filesystem::path entry_path;
  std::optional<std::string> description;  // display text or locale key
  std::optional<std::string> repository;
  std::optional<std::string> license;
  locales::LocaleTable locales;  // never null once assembled
  bool built_in = false;
};

namespace locales {
PluginInfo assemble_plugin_info(const PluginManifest& manifest, LocaleTable table, const std::filesystem::path& dir,
                                const std::filesystem::path& entry_path, bool built_in);
}  // namespace locales

}  // namespace plugin::core
