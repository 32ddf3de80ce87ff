#pragma once
// The plugin-management methods: the plugin list, switching plugins on and off, deleting and
// resetting, package import and install, cancelling an import, the plugin folders, and messages
// from an extension's page. refresh_plugins lives with the shared change steps.

#include <nlohmann/json.hpp>

#include "server/handler/methods.h"

namespace server::handler {

MethodResult get_plugins(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_controller_plugins_enabled(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_effect_plugins_enabled(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_extension_plugins_enabled(HandlerContext& ctx, const nlohmann::json& params);
MethodResult delete_plugin(HandlerContext& ctx, const nlohmann::json& params);
MethodResult reset_plugin(HandlerContext& ctx, const nlohmann::json& params);
MethodResult import_plugin_package(HandlerContext& ctx, const nlohmann::json& params);
MethodResult install_plugins(HandlerContext& ctx, const nlohmann::json& params);
MethodResult cancel_plugin_import(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_plugin_dir(HandlerContext& ctx, const nlohmann::json& params);
MethodResult open_plugin_dir(HandlerContext& ctx, const nlohmann::json& params);
MethodResult open_plugin_data_dir(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
