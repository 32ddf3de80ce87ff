// Start-up application and saving of core.json.

#include "logger/log.h"
#include "manager/devices.h"
#include "manager/store/settings_files.h"
#include "resource/screen/capture_settings.h"
#include "server/server.h"
#include "shortcut/runtime.h"

namespace server {

namespace {
constexpr std::string_view kLogTarget = "core_lib::server::handler";
}

void apply_core_config(const api::dto::CoreConfigDto& config, HandlerContext& ctx) {
  if (ctx.capture) ctx.capture->apply(config.screen_capture);
  if (ctx.devices) ctx.devices->set_linked_control_enabled(config.linked_control);
  if (ctx.shortcuts) ctx.shortcuts->set_bindings(config.shortcuts.bindings);
}

void save_core_config(HandlerContext& ctx) {
  auto config = api::dto::CoreConfigDto::defaults();
  if (ctx.capture) config.screen_capture = ctx.capture->to_dto();
  if (ctx.devices) config.linked_control = ctx.devices->linked_control_enabled();
  if (ctx.shortcuts) config.shortcuts.bindings = ctx.shortcuts->current_bindings();
  if (auto saved = manager::store::save_core_config(ctx.config_dir, config); !saved) {
    logger::warn(kLogTarget, "[ws] Failed to save core config", {{"err", saved.error()}});
  }
}

}  // namespace server
