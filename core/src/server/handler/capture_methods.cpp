#include "server/handler/capture_methods.h"

#include "resource/audio/capture.h"
#include "resource/screen/capture_service.h"
#include "server/server.h"

namespace server::handler {

MethodResult get_displays(HandlerContext& ctx, const nlohmann::json&) {
  nlohmann::json list = nlohmann::json::array();
  if (!ctx.screen) return list;
  auto displays = ctx.screen->enumerate_displays();
  if (!displays) return list;
  for (const auto& display : *displays) list.push_back(display.to_json());
  return list;
}

MethodResult get_audio_devices(HandlerContext& ctx, const nlohmann::json&) {
  nlohmann::json list = nlohmann::json::array();
  if (!ctx.audio) return list;
  for (const auto& device : ctx.audio->list_devices()) list.push_back(device.to_json());
  return list;
}

}  // namespace server::handler
