#pragma once
// Showing Core's configuration folder to the user in the desktop's file manager.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "server/handler/methods.h"

namespace server::handler {

// Starts the desktop's folder opener ("xdg-open", found on PATH) with the folder as its only
// argument and does not wait for it. The error is the system's text.
common::Status open_in_explorer(const std::filesystem::path& dir);

// Creates the configuration folder with its parents, then opens it.
MethodResult open_core_config_dir(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
