#pragma once
// Methods on devices, outputs, segments and scopes: reading the device records and the scope
// states, and changing nicknames, controllers, layout, brightness, effects and their sources.
//
// Every method that changes a device saves that device's file once the manager operation has
// succeeded, then tells the clients: layout, naming, controller and power changes always emit
// "devices-changed"; effect, parameter, pause, source and brightness changes are copied to the
// other devices and announced only while linked control is on.

#include <nlohmann/json.hpp>

#include "server/handler/methods.h"

namespace server::handler {

MethodResult get_device(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_device_config(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_device_nickname(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_device_controller(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_led_locks(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_scope_screen_state(HandlerContext& ctx, const nlohmann::json& params);
MethodResult get_scope_audio_device_index(HandlerContext& ctx, const nlohmann::json& params);
MethodResult flip_scope_layout(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_output_nickname(HandlerContext& ctx, const nlohmann::json& params);
MethodResult set_output_segments(HandlerContext& ctx, const nlohmann::json& params);
// Rebuilds the serial controllers, finds new ports, always emits "devices-changed", then tells
// the running extensions.
MethodResult scan_devices(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
