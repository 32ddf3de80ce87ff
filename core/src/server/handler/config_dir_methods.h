#pragma once
// Showing Core's configuration folder to the user in the desktop's file manager.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "server/handler/methods.h"

namespace server::handler {

// Creates the configuration folder with its parents, then opens it.
MethodResult open_core_config_dir(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
