#pragma once
// Methods that change what a scope renders: effect, parameters, pause, power, brightness and the
// screen and audio sources, at device, output or segment level, and the power of all devices.

#include <nlohmann/json.hpp>

#include "server/handler/methods.h"

namespace server::handler {

MethodResult set_effect(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_scope_effect(HandlerContext& ctx, const nlohmann::json& params);
MethodResult update_effect_params(HandlerContext& ctx, const nlohmann::json& params);
MethodResult update_scope_effect_params(HandlerContext& ctx, const nlohmann::json& params);
MethodResult reset_scope_effect_params(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_scope_mode_paused(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_scope_power(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_all_devices_power(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_brightness(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_scope_brightness(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_scope_screen_index(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_scope_screen_region(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_scope_audio_device_index(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
