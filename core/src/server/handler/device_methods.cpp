#include "server/handler/device_methods.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "extension/host.h"
#include "manager/device_scan.h"
#include "manager/devices.h"
#include "manager/operations/records.h"
#include "manager/operations/scope.h"
#include "manager/store/device_store.h"
#include "server/handler/device_change.h"
#include "server/handler/params.h"
#include "server/server.h"

namespace server::handler {

namespace {

const nlohmann::json kNull = nullptr;

manager::Scope device_scope(std::string port) { return manager::Scope{std::move(port), std::nullopt, std::nullopt}; }
manager::Scope output_scope(std::string port, std::string output_id) {
  return manager::Scope{std::move(port), std::move(output_id), std::nullopt};
}

}  // namespace

MethodResult get_device(HandlerContext& ctx, const nlohmann::json& params) {
  auto port = required_string_param(params, "port");
  if (!port) return std::move(port).take_error();
  return ctx.devices->get_device(*port);
}

MethodResult get_device_config(HandlerContext& ctx, const nlohmann::json& params) {
  auto port = required_string_param(params, "port");
  if (!port) return std::move(port).take_error();
  auto device = manager::operations::get_device(*ctx.devices, *port);
  if (!device) return std::move(device).take_error();
  auto stored = manager::store::read_device_config(ctx.devices->config_dir(), device->id);
  if (!stored) return std::move(stored).take_error();
  nlohmann::json config = stored->has_value() ? (*stored)->to_value() : kNull;
  return nlohmann::json{{"config", std::move(config)}, {"deviceId", device->id}, {"port", *port}};
}

MethodResult scan_devices(HandlerContext& ctx, const nlohmann::json&) {
  std::shared_ptr<events::EventEmitter> emitter = ctx.broadcaster;
  manager::device_scan::rescan_devices_and_emit(*ctx.devices, emitter);
  if (ctx.extensions) ctx.extensions->broadcast_scan_devices();
  return kNull;
}

MethodResult set_device_nickname(HandlerContext& ctx, const nlohmann::json& params) {
  auto port = required_string_param(params, "port");
  if (!port) return std::move(port).take_error();
  auto nickname = nullable_string_param(params, "nickname", "Invalid params: nickname must be a string or null");
  if (!nickname) return std::move(nickname).take_error();
  if (auto done = manager::operations::set_device_nickname(*ctx.devices, *port, *nickname); !done) {
    return std::move(done).take_error();
  }
  return finish_device_change(ctx, device_scope(*port), AfterChange::Emit);
}

MethodResult set_device_controller(HandlerContext& ctx, const nlohmann::json& params) {
  auto port = required_string_param(params, "port");
  if (!port) return std::move(port).take_error();
  // Null (or no key) hands the choice back to the automatic selection.
  auto controller =
      nullable_string_param(params, "controllerId", "Invalid params: controllerId must be a string or null");
  if (!controller) return std::move(controller).take_error();
  if (auto done = manager::devices::set_device_controller(*ctx.devices, *port, *controller, ctx.broadcaster); !done) {
    return std::move(done).take_error();
  }
  return finish_device_change(ctx, device_scope(*port), AfterChange::Emit);
}

MethodResult get_led_locks(HandlerContext& ctx, const nlohmann::json& params) {
  auto locks = ctx.devices->led_locks().get_led_locks(optional_string_param(params, "port"),
                                                      optional_string_param(params, "outputId"));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& lock : locks) list.push_back(api::dto::to_json(lock));
  return list;
}

MethodResult get_scope_screen_state(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  auto state = manager::operations::get_scope_screen_state(*ctx.devices, *scope);
  if (!state) return std::move(state).take_error();
  return api::dto::to_json(*state);
}

MethodResult get_scope_audio_device_index(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  auto state = manager::operations::get_scope_audio_device_index(*ctx.devices, *scope);
  if (!state) return std::move(state).take_error();
  return api::dto::to_json(*state);
}

MethodResult flip_scope_layout(HandlerContext& ctx, const nlohmann::json& params) {
  auto scope = scope_param(params);
  if (!scope) return std::move(scope).take_error();
  auto axis_text = required_string_param(params, "axis");
  if (!axis_text) return std::move(axis_text).take_error();
  auto axis = manager::operations::parse_flip_axis(*axis_text);
  if (!axis) return common::fail(fmt::format("Invalid axis: {}", *axis_text));
  if (auto done = manager::operations::flip_scope_layout(*ctx.devices, *scope, *axis); !done) {
    return std::move(done).take_error();
  }
  return finish_device_change(ctx, *scope, AfterChange::Emit);
}

MethodResult set_output_nickname(HandlerContext& ctx, const nlohmann::json& params) {
  auto port = required_string_param(params, "port");
  if (!port) return std::move(port).take_error();
  auto output_id = required_string_param(params, "outputId");
  if (!output_id) return std::move(output_id).take_error();
  auto nickname = nullable_string_param(params, "nickname", "Invalid param: nickname");
  if (!nickname) return std::move(nickname).take_error();
  if (auto done = manager::operations::set_output_nickname(*ctx.devices, *port, *output_id, *nickname); !done) {
    return std::move(done).take_error();
  }
  return finish_device_change(ctx, output_scope(*port, *output_id), AfterChange::Emit);
}

MethodResult set_output_segments(HandlerContext& ctx, const nlohmann::json& params) {
  auto port = required_string_param(params, "port");
  if (!port) return std::move(port).take_error();
  auto output_id = required_string_param(params, "outputId");
  if (!output_id) return std::move(output_id).take_error();
  auto segments = common::json::from_value<std::vector<manager::SegmentDefinition>>(
      value_param(params, "segments", nlohmann::json::array()));
  if (!segments) return common::fail(fmt::format("Invalid segments: {}", segments.error()));
  if (auto done = manager::operations::set_output_segments(*ctx.devices, *port, *output_id, std::move(*segments));
      !done) {
    return std::move(done).take_error();
  }
  return finish_device_change(ctx, output_scope(*port, *output_id), AfterChange::Emit);
}

}  // namespace server::handler
