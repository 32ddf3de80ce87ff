#pragma once
// Where plugins live: the store folders under the configuration directory, the hashed names of a
// plugin's installed and data folders, and the built-in plugins folder beside the executable.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plugin::core {

// The store folders, derived from the configuration directory. Building one touches no file.
struct PluginPaths {
  std::filesystem::path import_plugin_dir;      // import/plugin: imported once, then deleted
  std::filesystem::path import_plugin_dev_dir;  // import/plugin-dev: imported again on every refresh
  std::filesystem::path plugins_dir;            // installed plugins and registry.json
  std::filesystem::path data_dir;               // one data folder per plugin

  static PluginPaths for_config_dir(const std::filesystem::path& config_dir);

  struct ImportDirs {
    std::filesystem::path plugin;
    std::filesystem::path plugin_dev;
  };
  static ImportDirs import_dirs(const std::filesystem::path& config_dir);
};

// The first 8 bytes of the SHA-256 of the text as 16 lowercase hexadecimal digits.
std::string hashed_dir_name(std::string_view text);

// The installed copy of a plugin: plugins/<hashed id>.
std::filesystem::path plugin_install_dir(const std::filesystem::path& config_dir, std::string_view id);
// A plugin's data folder: data/<hashed id>.
std::filesystem::path plugin_data_dir(const std::filesystem::path& config_dir, std::string_view id);

// "plugins" beside the running executable; nothing when the executable's folder is unknown.
std::optional<std::filesystem::path> builtin_plugins_dir();

}  // namespace plugin::core
