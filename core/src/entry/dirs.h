#pragma once
// Core's default folders, named after the brand.

#include <filesystem>
#include <optional>

namespace entry {

// <local app data>/<bundleIdentifier>/logs/core; nothing when the folder cannot be determined.
std::optional<std::filesystem::path> default_log_dir();
// <roaming app data>/<displayName>; nothing when the folder cannot be determined.
std::optional<std::filesystem::path> default_config_dir();

}  // namespace entry
