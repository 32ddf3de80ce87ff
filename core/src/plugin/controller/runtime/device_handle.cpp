#include "plugin/controller/runtime/device_handle.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/durations.h"
#include "logger/log.h"
#include "plugin/core/lua/convert.h"
#include "plugin/core/lua/print.h"
#include "plugin/core/lua/stringify.h"

namespace plugin::controller::runtime {
namespace {

namespace lua = plugin::core::lua;
using resource::controller::ControllerOutput;
using Handle = std::shared_ptr<SharedDeviceState>;

constexpr std::string_view kLogTarget = lua::kControllerRuntimeLogTarget;

SharedDeviceState& check_state(lua_State* L) {
  auto* handle = static_cast<Handle*>(luaL_checkudata(L, 1, kDeviceHandleTypeName));
  return **handle;
}

SharedDeviceState::Guard<ControllerDeviceState> lock_or_raise(lua_State* L, SharedDeviceState& state) {
  auto guard = state.lock();
  if (!guard) luaL_error(L, "%s", kDeviceMutexPoisoned.data());
  return std::move(*guard);
}

SharedDeviceState::Guard<DeviceLink> transport_or_raise(lua_State* L, SharedDeviceState& state) {
  auto guard = state.lock_transport();
  if (!guard) luaL_error(L, "%s", kDeviceMutexPoisoned.data());
  return std::move(*guard);
}

[[noreturn]] void raise(lua_State* L, const std::string& message) {
  luaL_error(L, "%s", message.c_str());
  std::abort();  // not reached: luaL_error does not return
}

std::string check_text(lua_State* L, int index) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, index, &length);
  return std::string(text, length);
}

bool is_utf8(std::string_view text) { return lua::utf8_lossy(text) == text; }

// A Lua integer of 0 or more; anything else is nothing.
std::optional<uint64_t> integer_only(lua_State* L, int index) {
  if (!lua_isinteger(L, index)) return std::nullopt;
  lua_Integer value = lua_tointeger(L, index);
  if (value < 0) return std::nullopt;
  return static_cast<uint64_t>(value);
}

uint8_t clamp_byte(int64_t value) { return static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255)); }

// A float cut toward zero; nothing for NaN and values beyond the 64-bit range.
std::optional<int64_t> truncated(double value) {
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(value);
}

// A table element as an integer: integers, floats cut toward zero, numeric strings.
std::optional<int64_t> element_integer(lua_State* L, int index) {
  int type = lua_type(L, index);
  if (type == LUA_TNUMBER) {
    if (lua_isinteger(L, index)) return lua_tointeger(L, index);
    return truncated(lua_tonumber(L, index));
  }
  if (type == LUA_TSTRING) {
    const char* text = lua_tostring(L, index);
    if (lua_stringtonumber(L, text) == 0) return std::nullopt;
    std::optional<int64_t> value =
        lua_isinteger(L, -1) ? std::optional<int64_t>(lua_tointeger(L, -1)) : truncated(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return value;
  }
  return std::nullopt;
}

std::string debug_form(lua_State* L, int index) {
  int type = lua_type(L, index);
  switch (type) {
    case LUA_TBOOLEAN: return lua_toboolean(L, index) ? "Boolean(true)" : "Boolean(false)";
    case LUA_TTABLE: return fmt::format("Table({})", lua_topointer(L, index));
    case LUA_TFUNCTION: return fmt::format("Function({})", lua_topointer(L, index));
    case LUA_TUSERDATA: return fmt::format("UserData({})", lua_topointer(L, index));
    case LUA_TLIGHTUSERDATA: return fmt::format("LightUserData({})", lua_topointer(L, index));
    case LUA_TTHREAD: return fmt::format("Thread({})", lua_topointer(L, index));
    default: return lua_typename(L, type);
  }
}

// The packet argument at `index` with its optional limit at `index + 1`, as bytes.
std::vector<uint8_t> packet_bytes(lua_State* L, int index) {
  std::optional<uint64_t> limit = integer_only(L, index + 1);
  std::vector<uint8_t> bytes;
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL: return bytes;
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) {
        bytes.push_back(clamp_byte(lua_tointeger(L, index)));
      } else {
        double value = lua_tonumber(L, index);
        double rounded = std::isnan(value) ? 0.0 : std::round(value);
        bytes.push_back(rounded <= 0.0 ? 0 : (rounded >= 255.0 ? 255 : static_cast<uint8_t>(rounded)));
      }
      return bytes;
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);
      if (limit) length = std::min<uint64_t>(length, *limit);
      bytes.assign(text, text + length);
      return bytes;
    }
    case LUA_TTABLE: {
      uint64_t count = limit ? *limit : lua_rawlen(L, index);
      for (uint64_t i = 1; i <= count; ++i) {
        lua_geti(L, index, static_cast<lua_Integer>(i));
        auto value = element_integer(L, -1);
        lua_pop(L, 1);
        if (!value) break;
        bytes.push_back(clamp_byte(*value));
      }
      return bytes;
    }
    default: raise(L, "Unsupported packet type: " + debug_form(L, index));
  }
}

HidInterfaceSet::Selector interface_selector(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) {
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(lua_tointeger(L, index))));
      } else {
        double value = lua_tonumber(L, index);
        if (std::isnan(value)) return int32_t{0};
        if (value <= static_cast<double>(INT32_MIN)) return INT32_MIN;
        if (value >= static_cast<double>(INT32_MAX)) return INT32_MAX;
        return static_cast<int32_t>(value);
      }
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);
      std::string selector(text, length);
      if (!is_utf8(selector)) raise(L, "error converting Lua string to String (invalid UTF-8)");
      return selector;
    }
    default: return std::monostate{};
  }
}

void push_bytes(lua_State* L, const uint8_t* data, size_t size) {
  lua::create_string(L, std::string_view(reinterpret_cast<const char*>(data), size));
}

// A count a script gives: integers as they are, floats cut toward zero (NaN is 0); negative
// counts are 0 and every count saturates at kMaxLedCount.
uint64_t led_count(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TNUMBER) return 0;
  if (lua_isinteger(L, index))
    return static_cast<uint64_t>(std::clamp<lua_Integer>(lua_tointeger(L, index), 0, kMaxLedCount));
  double value = lua_tonumber(L, index);
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(kMaxLedCount)) return kMaxLedCount;
  return static_cast<uint64_t>(value);
}

std::optional<uint64_t> exact_non_negative(lua_State* L, int index) {
  int is_integer = 0;
  lua_Integer value = lua_tointegerx(L, index, &is_integer);
  if (!is_integer || value < 0) return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::optional<manager::MatrixMap> read_matrix(lua_State* L, int table, uint64_t size) {
  if (lua_type(L, table) != LUA_TTABLE) return std::nullopt;
  lua_getfield(L, table, "width");
  auto width = exact_non_negative(L, -1);
  lua_getfield(L, table, "height");
  auto height = exact_non_negative(L, -1);
  lua_getfield(L, table, "map");
  bool has_map = lua_type(L, -1) == LUA_TTABLE;
  int map = lua_gettop(L);
  std::optional<manager::MatrixMap> matrix;
  // An oversized (or overflowing) matrix is as unusable as a malformed one.
  if (width && height && has_map && (*width == 0 || *height <= kMaxLedCount / *width)) {
    manager::MatrixMap built{*width, *height, {}};
    uint64_t cells = *width * *height;
    built.map.reserve(cells);
    for (uint64_t i = 1; i <= cells; ++i) {
      lua_rawgeti(L, map, static_cast<lua_Integer>(i));
      int is_integer = 0;
      lua_Integer cell = lua_type(L, -1) == LUA_TNUMBER ? lua_tointegerx(L, -1, &is_integer) : 0;
      lua_pop(L, 1);
      bool usable = is_integer && cell >= 0 && static_cast<uint64_t>(cell) < size;
      built.map.push_back(usable ? cell : -1);
    }
    matrix = std::move(built);
  }
  lua_pop(L, 3);
  return matrix;
}

ControllerOutput read_output_table(lua_State* L, int table) {
  ControllerOutput output;
  int id_type = lua_getfield(L, table, "id");
  if (id_type != LUA_TSTRING && id_type != LUA_TNUMBER) {
    raise(L, fmt::format("error converting Lua {} to String", lua_typename(L, id_type)));
  }
  output.id = lua_tostring(L, -1);
  lua_pop(L, 1);
  int name_type = lua_getfield(L, table, "name");
  output.name = name_type == LUA_TSTRING || name_type == LUA_TNUMBER ? std::string(lua_tostring(L, -1)) : output.id;
  lua_pop(L, 1);
  output.output_type = manager::SegmentType::Linear;
  if (lua_getfield(L, table, "type") == LUA_TSTRING) {
    std::string type = lua_tostring(L, -1);
    std::transform(type.begin(), type.end(), type.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (type == "single") output.output_type = manager::SegmentType::Single;
    if (type == "matrix") output.output_type = manager::SegmentType::Matrix;
  }
  lua_pop(L, 1);
  lua_getfield(L, table, "size");
  uint64_t size = led_count(L, -1);
  lua_pop(L, 1);
  if (output.output_type == manager::SegmentType::Matrix) {
    lua_getfield(L, table, "matrix");
    output.matrix = read_matrix(L, lua_gettop(L), size);
    lua_pop(L, 1);
  }
  auto& caps = output.capabilities;
  if (lua_getfield(L, table, "capabilities") == LUA_TTABLE) {
    int capabilities = lua_gettop(L);
    lua_getfield(L, capabilities, "editable");
    caps.editable = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    caps.min_total_leds = lua_getfield(L, capabilities, "min_total_leds") == LUA_TNUMBER ? led_count(L, -1) : size;
    lua_pop(L, 1);
    caps.max_total_leds = lua_getfield(L, capabilities, "max_total_leds") == LUA_TNUMBER ? led_count(L, -1) : size;
    lua_pop(L, 1);
    if (lua_getfield(L, capabilities, "allowed_total_leds") == LUA_TTABLE) {
      int allowed = lua_gettop(L);
      std::vector<uint64_t> counts;
      for (lua_Integer i = 1;; ++i) {
        int type = lua_rawgeti(L, allowed, i);
        if (type == LUA_TNIL) {
          lua_pop(L, 1);
          break;
        }
        if (type == LUA_TNUMBER) counts.push_back(led_count(L, -1));
        lua_pop(L, 1);
      }
      if (!counts.empty()) caps.allowed_total_leds = std::move(counts);
    }
    lua_pop(L, 1);
  } else {
    caps.editable = false;
    caps.min_total_leds = size;
    caps.max_total_leds = size;
    caps.allowed_total_leds = std::vector<uint64_t>{size};
  }
  lua_pop(L, 1);
  output.leds_count = size > 0 ? size : (caps.min_total_leds + caps.max_total_leds) / 2;
  if (lua_getfield(L, table, "default_effect") == LUA_TSTRING) output.default_effect = lua_tostring(L, -1);
  lua_pop(L, 1);
  return output;
}

// Methods -------------------------------------------------------------------------------------

template <class Field>
int push_text_field(lua_State* L, Field field) {
  auto& state = check_state(L);
  std::string value;
  {
    auto guard = lock_or_raise(L, state);
    value = (*guard).*field;
  }
  lua::create_string(L, value);
  return 1;
}

template <class Field>
int set_text_field(lua_State* L, Field field) {
  auto& state = check_state(L);
  std::string value = check_text(L, 2);
  auto guard = lock_or_raise(L, state);
  (*guard).*field = std::move(value);
  return 0;
}

template <class T>
int push_optional_integer(lua_State* L, std::optional<T> ControllerDeviceState::*field) {
  auto& state = check_state(L);
  std::optional<T> value;
  {
    auto guard = lock_or_raise(L, state);
    value = (*guard).*field;
  }
  if (value) {
    lua_pushinteger(L, static_cast<lua_Integer>(*value));
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int m_controller_port(lua_State* L) { return push_text_field(L, &ControllerDeviceState::controller_port); }
int m_manufacturer(lua_State* L) { return push_text_field(L, &ControllerDeviceState::manufacturer); }
int m_model(lua_State* L) { return push_text_field(L, &ControllerDeviceState::model); }
int m_serial_id(lua_State* L) { return push_text_field(L, &ControllerDeviceState::serial_id); }
int m_description(lua_State* L) { return push_text_field(L, &ControllerDeviceState::description); }

int m_device_id(lua_State* L) {
  auto& state = check_state(L);
  std::string key;
  {
    auto guard = lock_or_raise(L, state);
    key = guard->device_id.value_or(manager::DeviceIdentity::key(guard->manufacturer, guard->model, guard->serial_id));
  }
  lua::create_string(L, key);
  return 1;
}

int m_image_url(lua_State* L) {
  auto& state = check_state(L);
  std::optional<std::string> url;
  {
    auto guard = lock_or_raise(L, state);
    url = guard->image_url;
  }
  if (url) {
    lua::create_string(L, *url);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int m_vendor_id(lua_State* L) { return push_optional_integer(L, &ControllerDeviceState::vendor_id); }
int m_product_id(lua_State* L) { return push_optional_integer(L, &ControllerDeviceState::product_id); }
int m_interface_number(lua_State* L) { return push_optional_integer(L, &ControllerDeviceState::interface_number); }

int m_set_model(lua_State* L) { return set_text_field(L, &ControllerDeviceState::model); }
int m_set_manufacturer(lua_State* L) { return set_text_field(L, &ControllerDeviceState::manufacturer); }
int m_set_serial_id(lua_State* L) { return set_text_field(L, &ControllerDeviceState::serial_id); }
int m_set_description(lua_State* L) { return set_text_field(L, &ControllerDeviceState::description); }

int m_set_image_url(lua_State* L) {
  auto& state = check_state(L);
  std::optional<std::string> url;
  if (!lua_isnoneornil(L, 2)) {
    std::string text = check_text(L, 2);
    auto trimmed = common::trim_unicode(text);
    if (!trimmed.empty()) url = std::string(trimmed);
  }
  auto guard = lock_or_raise(L, state);
  guard->image_url = std::move(url);
  return 0;
}

int m_set_device_type(lua_State* L) {
  auto& state = check_state(L);
  std::string name = check_text(L, 2);
  auto type = device_type_from_name(name);
  if (!type) {
    // Checked before the mutex, as a poisoned mutex must still be reported first.
    { auto guard = lock_or_raise(L, state); }
    raise(L, "Unknown device type: " + name);
  }
  auto guard = lock_or_raise(L, state);
  guard->device_type = *type;
  return 0;
}

int log_line(lua_State* L, logger::Level level, std::string_view message) {
  auto& state = check_state(L);
  std::string text = lua::utf8_lossy(check_text(L, 2));
  std::string plugin, port;
  {
    auto guard = lock_or_raise(L, state);
    plugin = guard->controller_id;
    port = guard->controller_port;
  }
  // The script's text: it counts against the plugin's share of the log.
  logger::plugin_log(plugin, level, kLogTarget, message, {{"plugin", plugin}, {"port", port}, {"msg", text}});
  return 0;
}

int m_log(lua_State* L) { return log_line(L, logger::Level::Info, "[plugins] device log"); }
int m_error(lua_State* L) { return log_line(L, logger::Level::Error, "[plugins] device error"); }

int m_write(lua_State* L) {
  auto& state = check_state(L);
  std::vector<uint8_t> bytes = packet_bytes(L, 2);
  std::string error;
  {
    auto transport = transport_or_raise(L, state);
    common::Status written;
    if (transport->tick_output) {
      transport->tick_output->insert(transport->tick_output->end(), bytes.begin(), bytes.end());
    } else if (auto* serial = serial_of(*transport)) {
      written = serial->write_all(bytes);
    } else {
      written = hid_of(*transport)->primary->write(bytes);
    }
    if (!written) error = written.error();
  }
  if (!error.empty()) raise(L, error);
  lua_pushboolean(L, 1);
  return 1;
}

int m_read(lua_State* L) {
  auto& state = check_state(L);
  uint64_t length = integer_only(L, 2).value_or(0);
  if (length == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  std::optional<uint64_t> timeout = integer_only(L, 3);
  std::vector<uint8_t> buffer(std::min<uint64_t>(length, kMaxReadBytes), 0);
  std::string error;
  size_t count = 0;
  {
    auto transport = transport_or_raise(L, state);
    common::Result<size_t> read = size_t{0};
    if (auto* serial = serial_of(*transport)) {
      if (timeout && *timeout > 0) (void)serial->set_timeout(::common::clamp_wait_ms(*timeout));
      // A request written in this tick goes out before its answer is awaited.
      if (auto sent = transport->send_tick_output(); !sent) {
        read = std::move(sent).take_error();
      } else {
        read = serial->read(buffer);
      }
    } else {
      int wait = static_cast<int>(std::min<uint64_t>(timeout.value_or(0), INT32_MAX));
      read = hid_of(*transport)->primary->read(buffer, wait);
    }
    if (read) {
      count = std::min(*read, buffer.size());
    } else {
      error = read.error();
    }
  }
  if (!error.empty()) raise(L, error);
  push_bytes(L, buffer.data(), count);
  return 1;
}

int m_hid_send_feature_report(lua_State* L) {
  auto& state = check_state(L);
  auto selector = interface_selector(L, 4);
  std::vector<uint8_t> bytes = packet_bytes(L, 2);
  std::string error;
  {
    auto transport = transport_or_raise(L, state);
    if (serial_of(*transport) != nullptr) {
      error = "hid_send_feature_report is only supported for HID devices";
    } else if (auto* device = hid_of(*transport)->find(selector)) {
      if (auto sent = device->send_feature_report(bytes); !sent) error = sent.error();
    } else {
      error = "HID interface not found";
    }
  }
  if (!error.empty()) raise(L, error);
  lua_pushboolean(L, 1);
  return 1;
}

int m_hid_get_feature_report(lua_State* L) {
  auto& state = check_state(L);
  auto selector = interface_selector(L, 4);
  uint64_t length = integer_only(L, 2).value_or(0);
  if (length == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  uint8_t report_id = 0;
  if (lua_isinteger(L, 3) && lua_tointeger(L, 3) >= 0 && lua_tointeger(L, 3) <= 255) {
    report_id = static_cast<uint8_t>(lua_tointeger(L, 3));
  }
  std::vector<uint8_t> buffer(std::min<uint64_t>(length, kMaxReadBytes), 0);
  buffer[0] = report_id;
  std::string error;
  size_t count = 0;
  {
    auto transport = transport_or_raise(L, state);
    if (serial_of(*transport) != nullptr) {
      error = "hid_get_feature_report is only supported for HID devices";
    } else if (auto* device = hid_of(*transport)->find(selector)) {
      auto got = device->get_feature_report(buffer);
      if (got) {
        count = std::min(*got, buffer.size());
      } else {
        error = got.error();
      }
    } else {
      error = "HID interface not found";
    }
  }
  if (!error.empty()) raise(L, error);
  push_bytes(L, buffer.data(), count);
  return 1;
}

int m_hid_interfaces(lua_State* L) {
  auto& state = check_state(L);
  struct Row {
    std::optional<int32_t> number;
    std::string key;
  };
  std::vector<Row> rows;
  {
    auto transport = transport_or_raise(L, state);
    if (const auto* set = hid_of(*transport)) {
      rows.push_back({set->primary_interface, set->primary_path});
      for (const auto& [number, entry] : set->numbered) rows.push_back({number, entry.path});
      for (const auto& [path, device] : set->unnumbered) rows.push_back({std::nullopt, path});
    }
  }
  lua_createtable(L, static_cast<int>(rows.size()), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    lua_createtable(L, 0, 3);
    if (rows[i].number) {
      lua_pushinteger(L, *rows[i].number);
      lua_setfield(L, -2, "interface_number");
    }
    lua::create_string(L, rows[i].key);
    lua_setfield(L, -2, "port_key");
    lua_pushboolean(L, i == 0);
    lua_setfield(L, -2, "primary");
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

int m_clear_input(lua_State* L) {
  auto& state = check_state(L);
  std::string error;
  {
    auto transport = transport_or_raise(L, state);
    if (auto* serial = serial_of(*transport)) {
      if (auto sent = transport->send_tick_output(); !sent) {
        error = sent.error();
      } else if (auto cleared = serial->clear_input(); !cleared) {
        error = cleared.error();
      }
    }
  }
  if (!error.empty()) raise(L, error);
  return 0;
}

int m_add_output(lua_State* L) {
  auto& state = check_state(L);
  ControllerOutput output;
  int type = lua_type(L, 2);
  if (type == LUA_TTABLE) {
    output = read_output_table(L, 2);
  } else if (type == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, 2, &length);
    output.id.assign(text, length);
    if (!is_utf8(output.id)) raise(L, "error converting Lua string to String (invalid UTF-8)");
    output.name = output.id;
    uint64_t count = std::min<uint64_t>(integer_only(L, 3).value_or(0), kMaxLedCount);
    output.output_type = manager::SegmentType::Linear;
    output.leds_count = count;
    output.capabilities.editable = false;
    output.capabilities.min_total_leds = count;
    output.capabilities.max_total_leds = count;
    output.capabilities.allowed_total_leds = std::vector<uint64_t>{count};
  } else {
    return 0;
  }
  auto guard = lock_or_raise(L, state);
  auto& outputs = guard->outputs;
  auto it = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o.id == output.id; });
  if (it != outputs.end()) {
    *it = std::move(output);
  } else {
    outputs.push_back(std::move(output));
  }
  return 0;
}

int m_output_led_count(lua_State* L) {
  auto& state = check_state(L);
  std::string id = check_text(L, 2);
  uint64_t count = 0;
  {
    auto guard = lock_or_raise(L, state);
    for (const auto& output : guard->outputs) {
      if (output.id == id) {
        count = output.leds_count;
        break;
      }
    }
  }
  lua_pushinteger(L, static_cast<lua_Integer>(count));
  return 1;
}

resource::controller::Rgb frame_colors_of(lua_State* L, SharedDeviceState& state, const std::string& id) {
  auto guard = lock_or_raise(L, state);
  auto it = guard->frame_colors.find(id);
  return it == guard->frame_colors.end() ? resource::controller::Rgb{} : it->second;
}

int m_get_colors(lua_State* L) {
  auto& state = check_state(L);
  std::string id = check_text(L, 2);
  auto colors = frame_colors_of(L, state, id);
  lua_createtable(L, static_cast<int>(std::min<size_t>(colors.size(), INT_MAX)), 0);
  for (size_t i = 0; i < colors.size(); ++i) {
    lua_pushinteger(L, colors[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

int m_get_rgb_bytes(lua_State* L) {
  auto& state = check_state(L);
  std::string id = check_text(L, 2);
  auto colors = frame_colors_of(L, state, id);
  push_bytes(L, colors.data(), colors.size());
  return 1;
}

int handle_gc(lua_State* L) {
  auto* handle = static_cast<Handle*>(luaL_checkudata(L, 1, kDeviceHandleTypeName));
  handle->~Handle();
  return 0;
}

}  // namespace

resource::controller::HidDevice* HidInterfaceSet::find(const Selector& selector) const {
  if (std::holds_alternative<std::monostate>(selector)) return primary.get();
  if (const auto* number = std::get_if<int32_t>(&selector)) {
    if (primary_interface && *primary_interface == *number) return primary.get();
    auto it = numbered.find(*number);
    return it == numbered.end() ? nullptr : it->second.device.get();
  }
  const auto& path = std::get<std::string>(selector);
  if (primary_path == path) return primary.get();
  if (auto it = unnumbered.find(path); it != unnumbered.end()) return it->second.get();
  for (const auto& [number, entry] : numbered) {
    if (entry.path == path) return entry.device.get();
  }
  return nullptr;
}

std::optional<manager::DeviceType> device_type_from_name(std::string_view name) {
  using manager::DeviceType;
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  static const std::pair<std::string_view, DeviceType> kNames[] = {
      {"motherboard", DeviceType::Motherboard},
      {"dram", DeviceType::Dram},
      {"memory", DeviceType::Dram},
      {"gpu", DeviceType::Gpu},
      {"cooler", DeviceType::Cooler},
      {"ledstrip", DeviceType::LedStrip},
      {"led_strip", DeviceType::LedStrip},
      {"keyboard", DeviceType::Keyboard},
      {"mouse", DeviceType::Mouse},
      {"mousemat", DeviceType::MouseMat},
      {"mouse_mat", DeviceType::MouseMat},
      {"headset", DeviceType::Headset},
      {"headsetstand", DeviceType::HeadsetStand},
      {"headset_stand", DeviceType::HeadsetStand},
      {"gamepad", DeviceType::Gamepad},
      {"light", DeviceType::Light},
      {"speaker", DeviceType::Speaker},
      {"virtual", DeviceType::Virtual},
      {"storage", DeviceType::Storage},
      {"case", DeviceType::Case},
      {"microphone", DeviceType::Microphone},
      {"accessory", DeviceType::Accessory},
      {"keypad", DeviceType::Keypad},
      {"laptop", DeviceType::Laptop},
      {"monitor", DeviceType::Monitor},
  };
  for (const auto& [text, type] : kNames) {
    if (text == key) return type;
  }
  return std::nullopt;
}

void push_device_handle(lua_State* L, std::shared_ptr<SharedDeviceState> state) {
  void* storage = lua_newuserdatauv(L, sizeof(Handle), 0);
  new (storage) Handle(std::move(state));
  if (luaL_newmetatable(L, kDeviceHandleTypeName)) {
    static const luaL_Reg methods[] = {
        {"controller_port", m_controller_port},
        {"manufacturer", m_manufacturer},
        {"model", m_model},
        {"serial_id", m_serial_id},
        {"device_id", m_device_id},
        {"description", m_description},
        {"image_url", m_image_url},
        {"vendor_id", m_vendor_id},
        {"product_id", m_product_id},
        {"interface_number", m_interface_number},
        {"set_model", m_set_model},
        {"set_manufacturer", m_set_manufacturer},
        {"set_serial_id", m_set_serial_id},
        {"set_description", m_set_description},
        {"set_image_url", m_set_image_url},
        {"set_device_type", m_set_device_type},
        {"log", m_log},
        {"error", m_error},
        {"write", m_write},
        {"read", m_read},
        {"hid_send_feature_report", m_hid_send_feature_report},
        {"hid_get_feature_report", m_hid_get_feature_report},
        {"hid_interfaces", m_hid_interfaces},
        {"clear_input", m_clear_input},
        {"add_output", m_add_output},
        {"output_led_count", m_output_led_count},
        {"get_colors", m_get_colors},
        {"get_rgb_bytes", m_get_rgb_bytes},
        {nullptr, nullptr},
    };
    luaL_newlib(L, methods);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, handle_gc);
    lua_setfield(L, -2, "__gc");
    // Locked: a __gc of the script's in place of this one would run where no stop reaches.
    lua_pushliteral(L, "device");
    lua_setfield(L, -2, "__metatable");
  }
  lua_setmetatable(L, -2);
}

}  // namespace plugin::controller::runtime
