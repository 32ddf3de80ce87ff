#pragma once
// Methods listing the capture sources: the displays and the audio devices.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/handler/methods.h"

namespace server::handler {

// The display records; [] when there is no display or listing fails.
MethodResult get_displays(HandlerContext& ctx, const nlohmann::json& params);
// Awaited before get_audio_devices: the lists of the first connection to the sound server while
// it is under way, at most one wait on the server's bound.
boost::asio::awaitable<void> audio_devices_listed(HandlerContext& ctx);
// The audio device records as known now: "Default Output", the outputs, then the inputs.
MethodResult get_audio_devices(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
