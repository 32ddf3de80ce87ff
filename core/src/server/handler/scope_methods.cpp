#include "server/handler/scope_methods.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "manager/devices.h"
#include "manager/operations/scope.h"
#include "manager/runner/ops.h"
#include "manager/runner/runner.h"
#include "model/screen_region.h"
#include "server/handler/device_change.h"
#include "server/handler/params.h"
#include "server/server.h"

namespace server::handler {

namespace {

// The device scope of the methods that take only a port.
common::Result<manager::Scope> device_scope_param(const nlohmann::json& params) {
  auto port = required_string_param(params, "port");
  if (!port) return std::move(port).take_error();
  return manager::Scope{std::move(*port), std::nullopt, std::nullopt};
}

MethodResult finish(HandlerContext& ctx, const manager::Scope& scope, common::Status done, AfterChange after) {
  if (!done) return std::move(done).take_error();
  return finish_device_change(ctx, scope, after);
}

MethodResult effect_params(HandlerContext& ctx, const nlohmann::json& params, const manager::Scope& scope) {
  auto values = value_param(params, "params", nlohmann::json::object());
  // The effect the values were made for; a client that names none has them merged into whatever
  // effect runs at the scope.
  auto for_effect = optional_string_param(params, "effectId");
  return finish(ctx, scope,
                manager::operations::update_scope_effect_params(*ctx.devices, scope, std::move(values), for_effect),
                AfterChange::Linked);
}

MethodResult brightness(HandlerContext& ctx, const nlohmann::json& params, const manager::Scope& scope) {
  // Values above 255 saturate, so a large number can never wrap around to a dim one.
  auto value = brightness_param(params);
  if (!value) return std::move(value).take_error();
  return finish(ctx, scope, manager::operations::set_scope_brightness(*ctx.devices, scope, *value),
                AfterChange::LinkedBrightness);
}

}  // namespace

MethodResult set_effect(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = device_scope_param(params);
  if (!scope) return std::move(scope).take_error();
  auto effect_id = required_string_param(params, "effectId");
  if (!effect_id) return std::move(effect_id).take_error();
  return finish(ctx, *scope, manager::runner::set_scope_effect(*ctx.devices, *scope, *effect_id, ctx.broadcaster),
                AfterChange::Linked);
}

MethodResult set_scope_effect(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  // Without an effect id the scope drops its own effect and follows its parent again.
  auto effect_id = optional_string_param(params, "effectId");
  return finish(ctx, *scope,
                manager::runner::set_scope_effect(*ctx.devices, *scope, std::move(effect_id), ctx.broadcaster),
                AfterChange::Linked);
}

MethodResult update_effect_params(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = device_scope_param(params);
  if (!scope) return std::move(scope).take_error();
  return effect_params(ctx, params, *scope);
}

MethodResult update_scope_effect_params(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  return effect_params(ctx, params, *scope);
}

MethodResult reset_scope_effect_params(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  return finish(ctx, *scope, manager::operations::reset_scope_effect_params(*ctx.devices, *scope), AfterChange::Linked);
}

MethodResult set_scope_mode_paused(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  bool paused = flag_param(params, "paused");
  return finish(ctx, *scope, manager::runner::set_scope_mode_paused(*ctx.devices, *scope, paused, ctx.broadcaster),
                AfterChange::Linked);
}

MethodResult set_scope_power(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  bool off = flag_param(params, "off");
  // Power is never copied to the other devices, whatever linked control says.
  return finish(ctx, *scope, manager::runner::set_scope_power(*ctx.devices, *scope, off, ctx.broadcaster),
                AfterChange::Emit);
}

MethodResult set_all_devices_power(HandlerContext& ctx, const nlohmann::json& params) {
  // The manager saves every switched device and emits "devices-changed" itself.
  manager::set_all_devices_power(*ctx.devices, flag_param(params, "off"), ctx.broadcaster);
  return nlohmann::json(nullptr);
}

MethodResult set_brightness(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = device_scope_param(params);
  if (!scope) return std::move(scope).take_error();
  return brightness(ctx, params, *scope);
}

MethodResult set_scope_brightness(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  return brightness(ctx, params, *scope);
}

MethodResult set_scope_screen_index(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  auto index = unsigned_param(params, "screenIndex");
  return finish(ctx, *scope, manager::runner::set_scope_screen_index(*ctx.devices, *scope, index, ctx.broadcaster),
                AfterChange::Linked);
}

MethodResult set_scope_screen_region(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  if (!params.contains("region")) return common::fail("Missing param: region");
  auto region = common::json::from_value<manager::ScreenRegion>(params.at("region"));
  if (!region) return common::fail(fmt::format("Invalid region: {}", region.error()));
  if (auto done = manager::operations::set_scope_screen_region(*ctx.devices, *scope, *region); !done) {
    return std::move(done).take_error();
  }
  // A runner that cannot be refreshed now picks the region up on its next start.
  (void)manager::runner::refresh_device_runner(*ctx.devices, scope->port, ctx.broadcaster);
  return finish_device_change(ctx, *scope, AfterChange::Linked);
}

MethodResult set_scope_audio_device_index(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  auto index = unsigned_param(params, "audioDeviceIndex");
  return finish(ctx, *scope,
                manager::runner::set_scope_audio_device_index(*ctx.devices, *scope, index, ctx.broadcaster),
                AfterChange::Linked);
}

}  // namespace server::handler
