#pragma once
// Methods listing the capture sources: the displays and the audio devices.

#include <nlohmann/json.hpp>

#include "server/handler/methods.h"

namespace server::handler {

// The display records; [] when there is no display or listing fails.
MethodResult get_displays(HandlerContext& ctx, const nlohmann::json& params);
// The audio device records: "Default Output", the outputs, then the inputs.
MethodResult get_audio_devices(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
