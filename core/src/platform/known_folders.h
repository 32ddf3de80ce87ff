#pragma once
// The user's application-data folders (XDG base directories).

#include <filesystem>
#include <optional>

namespace platform {

// Settings that roam with the user: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Machine-local state such as logs: $XDG_STATE_HOME, else ~/.local/state.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace platform
