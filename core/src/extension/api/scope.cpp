// The scope family, the LED-lock family, and the readers that turn Lua values into scopes,
// screen regions, LED matrices and colour lists.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/json.h"
#include "extension/api/api.h"
#include "extension/api/args.h"
#include "manager/devices.h"
#include "manager/linked.h"
#include "manager/operations/scope.h"
#include "manager/runner/ops.h"
#include "manager/runner/runner.h"
#include "plugin/core/lua/convert.h"
#include "plugin/core/lua/state.h"

namespace plugin::extension::api {

namespace lua = plugin::core::lua;

namespace {

void set_function(lua_State* L, const char* name, auto body) {
  lua::push_host_function(L, std::move(body));
  lua_setfield(L, -2, name);
}

uint8_t component(lua_State* L, int index) {
  auto value = args::to_integer(L, index);
  if (!value) return 0;
  return static_cast<uint8_t>(std::clamp<int64_t>(*value, 0, 255));
}

// Save, copy to the linked devices when asked and linked control is on, announce.
void finish_change(const ContextPtr& ctx, const manager::Scope& scope, bool linked) {
  manager::devices::save_device_config(*ctx->devices, scope.port);
  if (linked && ctx->devices->linked_control_enabled()) {
    manager::linked::sync_scope_to_linked_devices(*ctx->devices, scope, ctx->emitter);
  }
  announce_devices_changed(*ctx);
}

int check_status(lua_State* L, const common::Status& status) {
  if (!status) args::raise_text(L, status.error());
  return 0;
}

std::optional<uint64_t> index_argument(lua_State* L, int arg, const char* name) {
  auto index = args::check_optional_integer(L, arg);
  if (index && *index < 0) args::raise_text(L, fmt::format("{} must be >= 0", name));
  if (!index) return std::nullopt;
  return static_cast<uint64_t>(*index);
}

// The device's settings as they were, to put back when a later step of a change is refused.
std::optional<manager::DeviceScopeState> settings_of(manager::DeviceManager& devices, std::string_view port) {
  auto map = devices.lock_devices();
  auto it = map->find(port);
  if (it == map->end()) return std::nullopt;
  std::lock_guard lock(it->second.settings->mutex);
  return it->second.settings->state;
}

void restore_settings(const ContextPtr& ctx, std::string_view port, manager::DeviceScopeState previous) {
  {
    auto map = ctx->devices->lock_devices();
    auto it = map->find(port);
    if (it == map->end()) return;
    std::lock_guard lock(it->second.settings->mutex);
    it->second.settings->state = std::move(previous);
  }
  (void)manager::runner::refresh_device_runner(*ctx->devices, port, ctx->emitter);
}

// Selects the effect and applies the params; a refused params value puts the previous settings
// back, so nothing changes that is not also saved and announced.
int apply_scope_effect(lua_State* L, const ContextPtr& ctx, const manager::Scope& scope,
                       std::optional<std::string> effect_id, int params_index) {
  auto previous = settings_of(*ctx->devices, scope.port);
  check_status(L, manager::runner::set_scope_effect(*ctx->devices, scope, std::move(effect_id), ctx->emitter));
  if (!lua_isnoneornil(L, params_index)) {
    auto params = lua::lua_to_json(L, params_index);
    common::Status applied = params ? manager::operations::update_scope_effect_params(*ctx->devices, scope, *params)
                                    : common::Status(common::fail(params.error()));
    if (!applied) {
      if (previous) restore_settings(ctx, scope.port, std::move(*previous));
      args::raise_text(L, applied.error());
    }
  }
  finish_change(ctx, scope, true);
  return 0;
}

}  // namespace

manager::Scope scope_from_lua_table(lua_State* L, int index) {
  index = lua_absindex(L, index);
  lua_getfield(L, index, "port");
  auto port = args::to_text(L, -1);
  if (!port) {
    args::raise_text(L, fmt::format("error converting Lua {} to String (field 'port': expected string or number)",
                                    luaL_typename(L, -1)));
  }
  lua_pop(L, 1);
  auto output = args::trim_optional(args::field_text(L, index, "output_id"));
  auto segment = args::trim_optional(args::field_text(L, index, "segment_id"));
  if (segment && !output) args::raise_text(L, "segment_id requires output_id in extension scope");
  return {std::move(*port), std::move(output), std::move(segment)};
}

manager::Scope scope_from_lua_values(std::string port, std::optional<std::string> output_id,
                                     std::optional<std::string> segment_id) {
  return {std::move(port), args::trim_optional(std::move(output_id)), args::trim_optional(std::move(segment_id))};
}

common::Result<manager::ScreenRegion> screen_region_from_lua(lua_State* L, int index) {
  auto value = lua::lua_to_json(L, index);
  if (!value) return std::move(value).take_error();
  manager::ScreenRegion region;
  if (auto decoded = manager::decode(common::json::from_nlohmann(*value), region); !decoded) {
    return common::fail(fmt::format("invalid screen region: {}", decoded.error()));
  }
  return region;
}

std::optional<manager::MatrixMap> matrix_map_from_lua(lua_State* L, int index) {
  index = lua_absindex(L, index);
  if (!lua_istable(L, index)) return std::nullopt;
  auto width = args::field_integer(L, index, "width");
  auto height = args::field_integer(L, index, "height");
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  // Also keeps the product far from overflow.
  if (*width > kMaxMatrixCells || *height > kMaxMatrixCells || *width * *height > kMaxMatrixCells) {
    return std::nullopt;
  }
  if (lua_getfield(L, index, "map") != LUA_TTABLE) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  manager::MatrixMap out;
  out.width = static_cast<uint64_t>(*width);
  out.height = static_cast<uint64_t>(*height);
  const int64_t cells = *width * *height;
  out.map.reserve(static_cast<size_t>(cells));
  for (int64_t i = 1; i <= cells; ++i) {
    lua_geti(L, -1, i);
    int64_t cell = -1;
    if (lua_isinteger(L, -1)) {
      cell = std::max<int64_t>(lua_tointeger(L, -1), -1);
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
      lua_Number n = lua_tonumber(L, -1);
      if (std::isfinite(n) && n >= 0) {
        cell = n >= 9223372036854775807.0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(n);
      }
    }
    lua_pop(L, 1);
    out.map.push_back(cell);
  }
  lua_pop(L, 1);
  return out;
}

LedColorEntry led_color_entry_from_lua(lua_State* L, int index) {
  index = lua_absindex(L, index);
  LedColorEntry entry;
  lua_geti(L, index, 1);
  auto led = args::to_integer(L, -1);
  lua_pop(L, 1);
  entry.index = led && *led > 0 ? static_cast<uint64_t>(*led) : 0;
  uint8_t* parts[] = {&entry.color.r, &entry.color.g, &entry.color.b};
  for (int i = 0; i < 3; ++i) {
    lua_geti(L, index, i + 2);
    *parts[i] = component(L, -1);
    lua_pop(L, 1);
  }
  return entry;
}

std::vector<LedColorEntry> led_colors_from_lua(lua_State* L, int index) {
  index = lua_absindex(L, index);
  std::vector<LedColorEntry> out;
  bool entries = lua_geti(L, index, 1) == LUA_TTABLE;
  lua_pop(L, 1);
  if (entries) {
    for (lua_Integer i = 1;; ++i) {
      int type = lua_geti(L, index, i);
      if (type == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      if (type == LUA_TTABLE) out.push_back(led_color_entry_from_lua(L, -1));
      lua_pop(L, 1);
    }
    return out;
  }
  const lua_Unsigned n = lua_rawlen(L, index);
  for (lua_Unsigned k = 0; k < n / 3; ++k) {
    LedColorEntry entry;
    entry.index = k;
    uint8_t* parts[] = {&entry.color.r, &entry.color.g, &entry.color.b};
    for (int i = 0; i < 3; ++i) {
      lua_geti(L, index, static_cast<lua_Integer>(3 * k + i + 1));
      *parts[i] = component(L, -1);
      lua_pop(L, 1);
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<uint64_t> led_indices_from_lua(lua_State* L, int index) {
  index = lua_absindex(L, index);
  std::vector<uint64_t> out;
  for (lua_Integer i = 1;; ++i) {
    if (lua_geti(L, index, i) == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    auto value = args::to_integer(L, -1);
    lua_pop(L, 1);
    if (value && *value >= 0) out.push_back(static_cast<uint64_t>(*value));
  }
  return out;
}

void register_led_lock_api(lua_State* L, const ContextPtr& context) {
  set_function(L, "lock_leds", [ctx = context](lua_State* L) -> int {
    // A run given up on has had its locks released for it; one it took now would stay.
    if (ctx->signal && ctx->signal->abandoned()) args::raise_text(L, runtime::kStoppingText);
    std::string port = args::check_text(L, 1);
    std::string output = args::check_text(L, 2);
    args::check_table(L, 3);
    auto indices = led_indices_from_lua(L, 3);
    auto outcome = ctx->led_locks->lock_leds(ctx->extension_id, port, output, indices, manager::Color{});
    lua_pushinteger(L, static_cast<lua_Integer>(outcome.accepted.size()));
    lua_pushinteger(L, static_cast<lua_Integer>(outcome.rejected.size()));
    return 2;
  });
  set_function(L, "unlock_leds", [ctx = context](lua_State* L) -> int {
    std::string port = args::check_text(L, 1);
    std::string output = args::check_text(L, 2);
    args::check_table(L, 3);
    auto indices = led_indices_from_lua(L, 3);
    ctx->led_locks->unlock_leds(ctx->extension_id, port, output, indices);
    return 0;
  });
  set_function(L, "set_leds", [ctx = context](lua_State* L) -> int {
    std::string port = args::check_text(L, 1);
    std::string output = args::check_text(L, 2);
    args::check_table(L, 3);
    std::vector<std::pair<uint64_t, manager::Color>> leds;
    for (const auto& entry : led_colors_from_lua(L, 3)) leds.emplace_back(entry.index, entry.color);
    ctx->led_locks->set_leds(ctx->extension_id, port, output, leds);
    return 0;
  });
  set_function(L, "get_led_locks", [ctx = context](lua_State* L) -> int {
    auto port = args::check_optional_text(L, 1);
    auto output = args::check_optional_text(L, 2);
    lua::led_locks_to_lua(L, ctx->devices->led_locks().get_led_locks(port, output));
    return 1;
  });
}

void register_scope_api(lua_State* L, const ContextPtr& context) {
  set_function(L, "get_scope_screen_state", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    auto scope = scope_from_lua_table(L, 1);
    auto state = manager::operations::get_scope_screen_state(*ctx->devices, scope);
    if (!state) args::raise_text(L, state.error());
    lua::scope_screen_state_to_lua(L, *state);
    return 1;
  });
  set_function(L, "get_scope_audio_device_state", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    auto scope = scope_from_lua_table(L, 1);
    auto state = manager::operations::get_scope_audio_device_index(*ctx->devices, scope);
    if (!state) args::raise_text(L, state.error());
    lua::scope_audio_state_to_lua(L, *state);
    return 1;
  });
  set_function(L, "set_scope_screen_index", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    auto index = index_argument(L, 2, "screen_index");
    auto scope = scope_from_lua_table(L, 1);
    check_status(L, manager::runner::set_scope_screen_index(*ctx->devices, scope, index, ctx->emitter));
    finish_change(ctx, scope, false);
    return 0;
  });
  set_function(L, "set_scope_screen_region", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    auto region = screen_region_from_lua(L, 2);
    if (!region) args::raise_text(L, region.error());
    auto scope = scope_from_lua_table(L, 1);
    check_status(L, manager::operations::set_scope_screen_region(*ctx->devices, scope, *region));
    check_status(L, manager::runner::refresh_device_runner(*ctx->devices, scope.port, ctx->emitter));
    finish_change(ctx, scope, false);
    return 0;
  });
  set_function(L, "set_scope_audio_device_index", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    auto index = index_argument(L, 2, "audio_device_index");
    auto scope = scope_from_lua_table(L, 1);
    check_status(L, manager::runner::set_scope_audio_device_index(*ctx->devices, scope, index, ctx->emitter));
    finish_change(ctx, scope, false);
    return 0;
  });
  set_function(L, "set_scope_effect", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    auto effect_id = args::check_optional_text(L, 2);
    auto scope = scope_from_lua_table(L, 1);
    return apply_scope_effect(L, ctx, scope, std::move(effect_id), 3);
  });
  set_function(L, "update_scope_effect_params", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    auto scope = scope_from_lua_table(L, 1);
    auto params = lua::lua_to_json(L, 2);
    if (!params) args::raise_text(L, params.error());
    check_status(L, manager::operations::update_scope_effect_params(*ctx->devices, scope, std::move(*params)));
    finish_change(ctx, scope, true);
    return 0;
  });
  set_function(L, "reset_scope_effect_params", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    auto scope = scope_from_lua_table(L, 1);
    check_status(L, manager::operations::reset_scope_effect_params(*ctx->devices, scope));
    finish_change(ctx, scope, true);
    return 0;
  });
  set_function(L, "set_scope_mode_paused", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    bool paused = args::flag(L, 2);
    auto scope = scope_from_lua_table(L, 1);
    check_status(L, manager::runner::set_scope_mode_paused(*ctx->devices, scope, paused, ctx->emitter));
    finish_change(ctx, scope, false);
    return 0;
  });
  set_function(L, "set_scope_power", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    bool off = args::flag(L, 2);
    auto scope = scope_from_lua_table(L, 1);
    check_status(L, manager::runner::set_scope_power(*ctx->devices, scope, off, ctx->emitter));
    finish_change(ctx, scope, false);
    return 0;
  });
  set_function(L, "set_scope_brightness", [ctx = context](lua_State* L) -> int {
    args::check_table(L, 1);
    uint8_t brightness = std::min<uint8_t>(args::check_u8(L, 2), 100);
    auto scope = scope_from_lua_table(L, 1);
    check_status(L, manager::operations::set_scope_brightness(*ctx->devices, scope, brightness));
    finish_change(ctx, scope, false);
    return 0;
  });
  set_function(L, "set_effect", [ctx = context](lua_State* L) -> int {
    std::string port = args::check_text(L, 1);
    auto output = args::check_optional_text(L, 2);
    std::string effect_id = args::check_text(L, 3);
    auto scope = scope_from_lua_values(std::move(port), std::move(output), std::nullopt);
    return apply_scope_effect(L, ctx, scope, std::move(effect_id), 4);
  });
}

}  // namespace plugin::extension::api
