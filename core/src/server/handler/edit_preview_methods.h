#pragma once
// The LED edit preview of one output: a client lights chosen LEDs directly while it edits the
// output's layout. These methods check the parameters and hand them to the device manager.

#include <nlohmann/json.hpp>

#include "server/handler/methods.h"

namespace server::handler {

// Largest offset and largest number of colours one update may carry.
inline constexpr uint64_t kMaxPreviewOffset = 65536;
inline constexpr uint64_t kMaxPreviewColors = 65536;

MethodResult begin_led_edit_preview(HandlerContext& ctx, const nlohmann::json& params);
// Reads its params from their text: the colours become one Color each, with no JSON value per
// element.
MethodResult update_led_edit_preview(HandlerContext& ctx, const RequestParams& params);
MethodResult keepalive_led_edit_preview(HandlerContext& ctx, const nlohmann::json& params);
MethodResult end_led_edit_preview(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
