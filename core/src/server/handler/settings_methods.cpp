#include "server/handler/settings_methods.h"

#include <fmt/format.h>

#include "common/json.h"
#include "manager/devices.h"
#include "manager/linked.h"
#include "manager/runner/ops.h"
#include "model/settings.h"
#include "model/startup_status.h"
#include "resource/screen/capture_settings.h"
#include "server/broadcaster.h"
#include "server/handler/params.h"
#include "server/handler/startup.h"
#include "server/server.h"
#include "shortcut/runtime.h"
#include "telemetry/telemetry.h"

namespace server::handler {

namespace screen = resource::screen;

MethodResult get_devices(HandlerContext& ctx, const nlohmann::json&) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& device : ctx.devices->list_devices()) list.push_back(std::move(device));
  return list;
}

MethodResult get_capture_max_pixels(HandlerContext& ctx, const nlohmann::json&) {
  return nlohmann::json(ctx.capture->max_pixels());
}

MethodResult set_capture_max_pixels(HandlerContext& ctx, const nlohmann::json& params) {
  auto value = unsigned_param(params, "maxPixels");
  if (!value) return common::fail("Missing maxPixels");
  ctx.capture->set_max_pixels(saturate_u32(*value));
  save_core_config(ctx);
  return nlohmann::json(nullptr);
}

MethodResult get_capture_method(HandlerContext& ctx, const nlohmann::json&) {
  return nlohmann::json(std::string(screen::capture_method_name(ctx.capture->method())));
}

MethodResult set_capture_method(HandlerContext& ctx, const nlohmann::json& params) {
  auto name = required_string_param(params, "method");
  if (!name) return std::move(name).take_error();
  auto method = screen::parse_capture_method(*name);
  if (!method) return common::fail(fmt::format("Unknown capture method: {}", *name));
  ctx.capture->set_method(*method);
  save_core_config(ctx);
  return nlohmann::json(nullptr);
}

MethodResult get_capture_fps(HandlerContext& ctx, const nlohmann::json&) { return nlohmann::json(ctx.capture->fps()); }

MethodResult set_capture_fps(HandlerContext& ctx, const nlohmann::json& params) {
  auto value = unsigned_param(params, "fps");
  if (!value) return common::fail("Missing fps");
  ctx.capture->set_fps(saturate_u8(*value));
  save_core_config(ctx);
  return nlohmann::json(nullptr);
}

MethodResult get_linked_control(HandlerContext& ctx, const nlohmann::json&) {
  return nlohmann::json{{"enabled", ctx.devices->linked_control_enabled()}};
}

MethodResult set_linked_control(HandlerContext& ctx, const nlohmann::json& params) {
  bool enabled = flag_param(params, "enabled");
  ctx.devices->set_linked_control_enabled(enabled);
  save_core_config(ctx);
  if (auto source_port = read_source_port_param(params); enabled && source_port) {
    manager::Scope source{*source_port, optional_string_param(params, "outputId"),
                          optional_string_param(params, "segmentId")};
    manager::linked::sync_scope_to_linked_devices(*ctx.devices, source, ctx.broadcaster);
  }
  manager::emit_devices_changed(*ctx.devices, *ctx.broadcaster);
  return nlohmann::json(nullptr);
}

MethodResult get_startup_status(HandlerContext& ctx, const nlohmann::json&) {
  return runtime::to_json(startup_status_snapshot(ctx));
}

MethodResult get_core_config_dir(HandlerContext& ctx, const nlohmann::json&) {
  return nlohmann::json(ctx.config_dir.string());
}

MethodResult get_shortcuts_config(HandlerContext& ctx, const nlohmann::json&) {
  return api::dto::to_json(api::dto::ShortcutConfigDto{ctx.shortcuts->current_bindings()});
}

MethodResult set_shortcuts_config(HandlerContext& ctx, const nlohmann::json& params) {
  if (!params.is_object() || !params.contains("config")) return common::fail("Missing param: config");
  auto config = common::json::from_value<api::dto::ShortcutConfigDto>(params.at("config"));
  if (!config) return common::fail(fmt::format("Invalid shortcuts config: {}", config.error()));
  auto applied = ctx.shortcuts->apply_update(config->bindings);
  if (!applied) return std::move(applied).take_error();
  save_core_config(ctx);
  return api::dto::to_json(api::dto::ShortcutConfigDto{std::move(*applied)});
}

MethodResult get_telemetry_enabled(HandlerContext& ctx, const nlohmann::json&) {
  return nlohmann::json(ctx.telemetry != nullptr && ctx.telemetry->is_enabled());
}

MethodResult set_telemetry_enabled(HandlerContext& ctx, const nlohmann::json& params) {
  const nlohmann::json* value = params.is_object() && params.contains("enabled") ? &params.at("enabled") : nullptr;
  if (value == nullptr || !value->is_boolean()) return common::fail("Missing param: enabled");
  if (ctx.telemetry) ctx.telemetry->set_enabled(ctx.config_dir, value->get<bool>());
  return nlohmann::json(nullptr);
}

namespace {

// Ample for any locale name or language tag; the bound keeps one request from sending every
// client a text large enough to overflow their outgoing queues.
constexpr size_t kMaxLocaleBytes = 256;

}  // namespace

MethodResult set_locale(HandlerContext& ctx, const nlohmann::json& params) {
  auto locale = required_string_param(params, "locale");
  if (!locale) return std::move(locale).take_error();
  if (locale->size() > kMaxLocaleBytes) {
    return common::fail(fmt::format("locale length {} exceeds maximum {} bytes", locale->size(), kMaxLocaleBytes));
  }
  // Passed on as given: the clients decide what the text means.
  ctx.broadcaster->emit("locale-changed", nlohmann::json{{"locale", *locale}});
  return nlohmann::json(nullptr);
}

}  // namespace server::handler
