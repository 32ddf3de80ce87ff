#include "plugin/core/lua/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "common/text.h"
#include "plugin/core/lua/state.h"

namespace plugin::core::lua {

void json_to_lua(lua_State* L, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  luaL_checkstack(L, 3, "json_to_lua");
  switch (value.type()) {
    case Type::null:
    case Type::discarded: lua_pushnil(L); return;
    case Type::boolean: lua_pushboolean(L, value.get<bool>() ? 1 : 0); return;
    case Type::number_integer: lua_pushinteger(L, static_cast<lua_Integer>(value.get<int64_t>())); return;
    case Type::number_unsigned: {
      auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<lua_Integer>::max())) {
        lua_pushinteger(L, static_cast<lua_Integer>(u));
      } else {
        lua_pushnumber(L, static_cast<lua_Number>(u));
      }
      return;
    }
    case Type::number_float: lua_pushnumber(L, value.get<double>()); return;
    case Type::string: {
      const auto& text = value.get_ref<const std::string&>();
      lua_pushlstring(L, text.data(), text.size());
      return;
    }
    case Type::binary: {
      const auto& bytes = value.get_binary();
      lua_pushlstring(L, reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return;
    }
    case Type::array: {
      lua_createtable(L, static_cast<int>(std::min<size_t>(value.size(), std::numeric_limits<int>::max())), 0);
      lua_Integer key = 1;
      for (const auto& item : value) {
        json_to_lua(L, item);
        lua_rawseti(L, -2, key++);  // a nil leaves a hole; later items keep their positions
      }
      return;
    }
    case Type::object: {
      lua_createtable(L, 0, static_cast<int>(std::min<size_t>(value.size(), std::numeric_limits<int>::max())));
      for (const auto& [name, member] : value.items()) {
        lua_pushlstring(L, name.data(), name.size());
        json_to_lua(L, member);
        lua_rawset(L, -3);
      }
      return;
    }
  }
  lua_pushnil(L);
}

namespace {

const char* const kInvalidUtf8 = "error converting Lua string to text (invalid UTF-8)";

class ToJson {
 public:
  explicit ToJson(lua_State* L) : L_(L) {}

  common::Status convert(int index, int depth, nlohmann::json& out) {
    switch (lua_type(L_, index)) {
      case LUA_TNIL: out = nullptr; return {};
      case LUA_TBOOLEAN: out = lua_toboolean(L_, index) != 0; return {};
      case LUA_TNUMBER: {
        if (lua_isinteger(L_, index)) {
          out = static_cast<int64_t>(lua_tointeger(L_, index));
          return {};
        }
        double number = lua_tonumber(L_, index);
        if (!std::isfinite(number)) return common::fail("non-finite float");
        out = number;
        return {};
      }
      case LUA_TSTRING: {
        size_t len = 0;
        const char* text = lua_tolstring(L_, index, &len);
        std::string_view bytes(text, len);
        if (!common::valid_utf8(bytes)) return common::fail(kInvalidUtf8);
        out = std::string(bytes);
        return {};
      }
      case LUA_TTABLE: return convert_table(lua_absindex(L_, index), depth + 1, out);
      default: out = nullptr; return {};
    }
  }

 private:
  common::Status convert_table(int index, int depth, nlohmann::json& out) {
    if (depth > kMaxJsonDepth) return common::fail(fmt::format("tables nested deeper than {} levels", kMaxJsonDepth));
    if (!lua_checkstack(L_, 4)) return common::fail("stack overflow");
    StackGuard guard(L_);

    lua_Integer largest = 0;
    lua_Integer positive_keys = 0;
    bool string_key = false;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      if (lua_type(L_, -2) == LUA_TSTRING) {
        string_key = true;
      } else if (lua_isinteger(L_, -2)) {
        lua_Integer key = lua_tointeger(L_, -2);
        if (key > 0) {
          largest = std::max(largest, key);
          ++positive_keys;
        }
      }
      lua_pop(L_, 1);
    }

    if (string_key) return convert_object(index, depth, out);
    if (largest == 0) {
      out = nlohmann::json::object();
      return {};
    }
    // Bounded by the table's own size, so a few sparse keys cannot ask for a huge array.
    if (largest > kMaxSparseArrayIndex && largest > 2 * positive_keys) {
      return common::fail(fmt::format("sparse array: largest index {} for {} elements", largest, positive_keys));
    }
    out = nlohmann::json::array();
    out.get_ref<nlohmann::json::array_t&>().reserve(static_cast<size_t>(largest));
    for (lua_Integer i = 1; i <= largest; ++i) {
      lua_rawgeti(L_, index, i);
      nlohmann::json item;
      if (auto s = convert(-1, depth, item); !s) return s;
      lua_pop(L_, 1);
      out.push_back(std::move(item));
    }
    return {};
  }

  common::Status convert_object(int index, int depth, nlohmann::json& out) {
    out = nlohmann::json::object();
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      std::string key;
      int key_type = lua_type(L_, -2);
      if (key_type == LUA_TSTRING) {
        size_t len = 0;
        const char* text = lua_tolstring(L_, -2, &len);
        key.assign(text, len);
        if (!common::valid_utf8(key)) return common::fail(kInvalidUtf8);
      } else if (key_type == LUA_TNUMBER) {
        // Lua's own text of the number, taken from a copy so the walk's key stays a number.
        lua_pushvalue(L_, -2);
        size_t len = 0;
        const char* text = lua_tolstring(L_, -1, &len);
        key.assign(text, len);
        lua_pop(L_, 1);
      } else {
        return common::fail(fmt::format("error converting Lua {} to text (a string or number key was expected)",
                                        lua_typename(L_, key_type)));
      }
      nlohmann::json value;
      if (auto s = convert(-1, depth, value); !s) return s;
      out[std::move(key)] = std::move(value);  // a later pair with the same text wins
      lua_pop(L_, 1);
    }
    return {};
  }

  lua_State* L_;
};

}  // namespace

common::Result<nlohmann::json> lua_to_json(lua_State* L, int index) {
  nlohmann::json out;
  if (auto s = ToJson(L).convert(lua_absindex(L, index), 0, out); !s) return std::move(s).take_error();
  return out;
}

void create_string(lua_State* L, std::string_view bytes) { lua_pushlstring(L, bytes.data(), bytes.size()); }

void devices_to_lua(lua_State* L, const std::vector<api::dto::DeviceDto>& devices) {
  auto value = api::dto::serialize_device_list(devices);
  if (!value) {
    luaL_error(L, "%s", value.error().c_str());
    return;
  }
  json_to_lua(L, *value);
}

void device_to_lua(lua_State* L, const api::dto::DeviceDto& device) { json_to_lua(L, api::dto::to_json(device)); }

void led_locks_to_lua(lua_State* L, const std::vector<api::dto::OutputLockState>& locks) {
  auto value = nlohmann::json::array();
  for (const auto& lock : locks) value.push_back(api::dto::to_json(lock));
  json_to_lua(L, value);
}

void scope_screen_state_to_lua(lua_State* L, const api::dto::ScreenState& state) {
  json_to_lua(L, api::dto::to_json(state));
}

void scope_audio_state_to_lua(lua_State* L, const api::dto::AudioDeviceState& state) {
  json_to_lua(L, api::dto::to_json(state));
}

void json_map_to_lua(lua_State* L, const nlohmann::json& object) { json_to_lua(L, object); }

void json_values_to_lua(lua_State* L, const std::vector<nlohmann::json>& values) {
  luaL_checkstack(L, 2, "json_values_to_lua");
  lua_createtable(L, static_cast<int>(std::min<size_t>(values.size(), std::numeric_limits<int>::max())), 0);
  lua_Integer key = 1;
  for (const auto& value : values) {
    json_to_lua(L, value);
    lua_rawseti(L, -2, key++);
  }
}

}  // namespace plugin::core::lua
