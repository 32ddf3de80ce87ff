#pragma once
// Showing a folder in the desktop's file manager.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace platform {

// The first executable of that name in a PATH folder.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Starts the desktop's folder opener ("xdg-open", found on PATH) with the folder as its only
// argument and does not wait for it. The error is the system's text.
common::Status open_in_explorer(const std::filesystem::path& dir);

}  // namespace platform
