// The device family: devices an extension registers and drives, and the device list.

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "extension/api/api.h"
#include "extension/api/args.h"
#include "extension/api/extension_device.h"
#include "logger/log.h"
#include "manager/devices.h"
#include "manager/operations/records.h"
#include "manager/operations/scope.h"
#include "manager/runner/ops.h"
#include "plugin/core/lua/convert.h"
#include "plugin/core/lua/state.h"
#include "telemetry/events.h"

namespace plugin::extension::api {

namespace lua = plugin::core::lua;

namespace {

uint64_t non_negative(std::optional<int64_t> value) { return value && *value > 0 ? static_cast<uint64_t>(*value) : 0; }

manager::SegmentType parse_output_type(std::string_view name) {
  auto lower = common::ascii_lower(name);
  if (lower == "single") return manager::SegmentType::Single;
  if (lower == "matrix") return manager::SegmentType::Matrix;
  return manager::SegmentType::Linear;
}

ExtensionOutput output_from_lua(lua_State* L, int table) {
  table = lua_absindex(L, table);
  ExtensionOutput out;
  out.id = args::field_text(L, table, "id").value_or("default");
  out.name = args::field_text(L, table, "name").value_or(out.id);
  out.leds_count = std::min(non_negative(args::field_integer(L, table, "leds_count")), kMaxExtensionOutputLeds);
  if (auto type = args::field_text(L, table, "output_type")) out.output_type = parse_output_type(*type);
  lua_getfield(L, table, "editable");
  out.editable = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  out.min_total_leds = non_negative(args::field_integer(L, table, "min_total_leds"));
  auto max = args::field_integer(L, table, "max_total_leds");
  out.max_total_leds = max ? non_negative(max) : kUnboundedLeds;
  if (lua_getfield(L, table, "allowed_total_leds") == LUA_TTABLE) {
    std::vector<uint64_t> allowed;
    for (lua_Integer i = 1;; ++i) {
      if (lua_geti(L, -1, i) == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      auto value = args::to_integer(L, -1);
      lua_pop(L, 1);
      if (value && *value >= 0) allowed.push_back(static_cast<uint64_t>(*value));
    }
    if (!allowed.empty()) out.allowed_total_leds = std::move(allowed);
  }
  lua_pop(L, 1);
  lua_getfield(L, table, "matrix");
  if (lua_istable(L, -1)) out.matrix = matrix_map_from_lua(L, -1);
  lua_pop(L, 1);
  out.default_effect = args::field_text(L, table, "default_effect");
  return out;
}

ExtensionDeviceInfo descriptor_from_lua(lua_State* L, const std::string& extension_id) {
  args::check_table(L, 1);
  ExtensionDeviceInfo info;
  lua_getfield(L, 1, "controller_port");
  auto port = args::to_text(L, -1);
  if (!port || lua_type(L, -1) != LUA_TSTRING) {
    args::raise_text(L, fmt::format("bad argument #1: error converting Lua {} to String (field 'controller_port')",
                                    luaL_typename(L, -1)));
  }
  lua_pop(L, 1);
  info.controller_port = *port;
  info.device_path = args::field_text(L, 1, "device_path").value_or(info.controller_port);
  auto manufacturer = args::field_text(L, 1, "manufacturer");
  if (!manufacturer) manufacturer = args::field_text(L, 1, "vendor");
  info.manufacturer = manufacturer.value_or("");
  info.model = args::field_text(L, 1, "model").value_or("");
  info.serial_id = args::field_text(L, 1, "serial_id").value_or("");
  info.description = args::field_text(L, 1, "description").value_or(info.model);
  info.controller_id = args::field_text(L, 1, "controller_id").value_or("extension." + extension_id);
  info.device_type = parse_device_type(args::field_text(L, 1, "device_type").value_or("light"));
  info.image_url = args::trim_optional(args::field_text(L, 1, "image_url"));
  info.extension_id = extension_id;
  if (lua_getfield(L, 1, "outputs") == LUA_TTABLE) {
    for (lua_Integer i = 1;; ++i) {
      int type = lua_geti(L, -1, i);
      if (type == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      if (type == LUA_TTABLE) info.outputs.push_back(output_from_lua(L, -1));
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  return info;
}

void set_function(lua_State* L, const char* name, auto body) {
  lua::push_host_function(L, std::move(body));
  lua_setfield(L, -2, name);
}

// Changes an output through the candidate's controller, then saves and announces the device.
int change_output(lua_State* L, const ContextPtr& ctx, const std::string& candidate, const std::string& output,
                  uint64_t count, const std::optional<manager::MatrixMap>& matrix) {
  auto port = manager::devices::update_extension_output(*ctx->devices, candidate, output,
                                                        std::min(count, kMaxExtensionOutputLeds), matrix);
  if (!port) args::raise_text(L, port.error());
  manager::devices::save_device_config(*ctx->devices, *port);
  announce_devices_changed(*ctx);
  return 0;
}

}  // namespace

manager::DeviceType parse_device_type(std::string_view name) {
  using T = manager::DeviceType;
  static const std::array<std::pair<std::string_view, T>, 25> kNames = {{
      {"motherboard", T::Motherboard},
      {"dram", T::Dram},
      {"memory", T::Dram},
      {"gpu", T::Gpu},
      {"cooler", T::Cooler},
      {"ledstrip", T::LedStrip},
      {"led_strip", T::LedStrip},
      {"keyboard", T::Keyboard},
      {"mouse", T::Mouse},
      {"mousemat", T::MouseMat},
      {"mouse_mat", T::MouseMat},
      {"headset", T::Headset},
      {"headsetstand", T::HeadsetStand},
      {"headset_stand", T::HeadsetStand},
      {"gamepad", T::Gamepad},
      {"speaker", T::Speaker},
      {"virtual", T::Virtual},
      {"storage", T::Storage},
      {"case", T::Case},
      {"microphone", T::Microphone},
      {"accessory", T::Accessory},
      {"keypad", T::Keypad},
      {"laptop", T::Laptop},
      {"monitor", T::Monitor},
      {"unknown", T::Unknown},
  }};
  auto lower = common::ascii_lower(name);
  for (const auto& [text, type] : kNames) {
    if (text == lower) return type;
  }
  return T::Light;
}

void register_devices_api(lua_State* L, const ContextPtr& context) {
  set_function(L, "register_device", [ctx = context](lua_State* L) -> int {
    // A run given up on has had its devices released for it; one it registered now would stay.
    if (ctx->signal && ctx->signal->abandoned()) args::raise_text(L, runtime::kStoppingText);
    auto info = descriptor_from_lua(L, ctx->extension_id);
    std::string controller_port = info.controller_port;
    std::optional<std::string> nickname = args::field_text(L, 1, "nickname");
    auto& devices = *ctx->devices;
    auto attached = manager::devices::attach_controller(
        devices, std::make_unique<ExtensionDevice>(std::move(info), ctx->frame_sender),
        manager::CandidateKind::Extension);
    if (attached) {
      manager::devices::restore_device_config(devices, attached->port, ctx->emitter);
      if (nickname) {
        if (auto named = manager::operations::set_device_nickname(devices, attached->port, nickname); named) {
          manager::devices::save_device_config(devices, attached->port);
        } else {
          logger::warn(kApiLogTarget, "[extensions] failed to apply registered device nickname",
                       {{"port", attached->port}, {"err", named.error()}});
        }
      }
      if (auto record = manager::operations::get_device(devices, attached->port)) {
        devices.telemetry().capture("device_connected",
                                    telemetry::events::device_connected_properties(record->serialize()));
      }
    }
    announce_devices_changed(*ctx);
    lua_pushlstring(L, controller_port.data(), controller_port.size());
    return 1;
  });
  set_function(L, "set_device_nickname", [ctx = context](lua_State* L) -> int {
    std::string port = args::check_text(L, 1);
    auto nickname = args::check_optional_text(L, 2);
    auto named = manager::operations::set_device_nickname(*ctx->devices, port, nickname);
    if (!named) {
      logger::warn(kApiLogTarget, "[extensions] set_device_nickname failed", {{"port", port}, {"err", named.error()}});
      args::raise_text(L, named.error());
    }
    manager::devices::save_device_config(*ctx->devices, port);
    announce_devices_changed(*ctx);
    return 0;
  });
  set_function(L, "remove_extension_device", [ctx = context](lua_State* L) -> int {
    std::string candidate = args::check_text(L, 1);
    auto removed = manager::devices::remove_extension_device(*ctx->devices, candidate, ctx->emitter);
    if (!removed) args::raise_text(L, removed.error());
    ctx->devices->telemetry().capture("device_disconnected",
                                      telemetry::events::device_disconnected_properties(candidate));
    announce_devices_changed(*ctx);
    return 0;
  });
  set_function(L, "get_devices", [ctx = context](lua_State* L) -> int {
    lua::devices_to_lua(L, manager::operations::list_devices(*ctx->devices));
    return 1;
  });
  set_function(L, "get_device_info", [ctx = context](lua_State* L) -> int {
    std::string port = args::check_text(L, 1);
    auto record = manager::operations::get_device(*ctx->devices, port);
    if (!record) args::raise_text(L, record.error());
    lua::device_to_lua(L, *record);
    return 1;
  });
  set_function(L, "set_output_leds_count", [ctx = context](lua_State* L) -> int {
    std::string candidate = args::check_text(L, 1);
    std::string output = args::check_text(L, 2);
    int64_t count = args::check_integer(L, 3);
    return change_output(L, ctx, candidate, output, count > 0 ? static_cast<uint64_t>(count) : 0, std::nullopt);
  });
  set_function(L, "update_output", [ctx = context](lua_State* L) -> int {
    std::string candidate = args::check_text(L, 1);
    std::string output = args::check_text(L, 2);
    args::check_table(L, 3);
    uint64_t count = non_negative(args::field_integer(L, 3, "leds_count"));
    std::optional<manager::MatrixMap> matrix;
    lua_getfield(L, 3, "matrix");
    if (lua_istable(L, -1)) matrix = matrix_map_from_lua(L, -1);
    lua_pop(L, 1);
    return change_output(L, ctx, candidate, output, count, matrix);
  });
}

}  // namespace plugin::extension::api
