#pragma once
// Methods on Core's own settings: screen capture, linked control, shortcuts, telemetry switch,
// locale, start-up status and the configuration folder.

#include <nlohmann/json.hpp>

#include "server/handler/methods.h"

namespace server::handler {

MethodResult get_devices(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_capture_max_pixels(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_capture_max_pixels(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_capture_method(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_capture_method(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_capture_fps(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_capture_fps(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_linked_control(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_linked_control(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_startup_status(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_core_config_dir(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_shortcuts_config(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_shortcuts_config(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_telemetry_enabled(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_telemetry_enabled(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_locale(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
