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

platform::SaveAttempt save_settings_file(HandlerContext& ctx, const std::string& key,
                                         platform::PendingSaves::Save save) {
  if (!ctx.devices) return save();
  return ctx.devices->pending_saves().save(key, std::move(save));
}

void save_core_config(HandlerContext& ctx) {
  // The device manager is held by reference: a failed save is kept by the manager itself.
  auto write = [dir = ctx.config_dir, capture = ctx.capture, devices = ctx.devices.get(), shortcuts = ctx.shortcuts] {
    auto config = api::dto::CoreConfigDto::defaults();
    if (capture) config.screen_capture = capture->to_dto();
    if (devices) config.linked_control = devices->linked_control_enabled();
    if (shortcuts) config.shortcuts.bindings = shortcuts->current_bindings();
    return platform::SaveAttempt::of(manager::store::save_core_config(dir, config));
  };
  if (auto saved = save_settings_file(ctx, "core.json", std::move(write));
      saved.outcome != platform::SaveAttempt::Outcome::Written) {
    logger::warn(kLogTarget, "[ws] Failed to save core config", {{"err", saved.error}});
  }
}

}  // namespace server
