#include "extension/api/args.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.h"

namespace plugin::extension::api::args {

namespace {

std::optional<int64_t> number_to_integer(lua_State* L, int index) {
  if (lua_isinteger(L, index)) return static_cast<int64_t>(lua_tointeger(L, index));
  lua_Number n = lua_tonumber(L, index);
  if (!std::isfinite(n) || n <= -9223372036854775809.0 || n >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(std::trunc(n));
}

// Numbers, and strings that read as numbers, converted in place on a copy.
bool push_number(lua_State* L, int index) {
  int type = lua_type(L, index);
  if (type == LUA_TNUMBER) {
    lua_pushvalue(L, index);
    return true;
  }
  if (type != LUA_TSTRING) return false;
  size_t len = 0;
  const char* text = lua_tolstring(L, index, &len);
  return lua_stringtonumber(L, text) == len + 1;
}

}  // namespace

void raise_conversion(lua_State* L, int arg, std::string_view target, std::string_view detail) {
  // A missing argument reads as nil.
  const char* given = lua_type(L, arg) == LUA_TNONE ? "nil" : luaL_typename(L, arg);
  std::string message = fmt::format("bad argument #{}: error converting Lua {} to {} ({})", arg, given, target, detail);
  lua_pushlstring(L, message.data(), message.size());
  lua_error(L);
  std::abort();  // lua_error does not return
}

void raise_text(lua_State* L, std::string_view message) {
  lua_pushlstring(L, message.data(), message.size());
  lua_error(L);
  std::abort();
}

std::optional<std::string> to_text(lua_State* L, int index) {
  int type = lua_type(L, index);
  if (type == LUA_TSTRING) {
    size_t len = 0;
    const char* text = lua_tolstring(L, index, &len);
    std::string out(text, len);
    if (!common::valid_utf8(out)) return std::nullopt;
    return out;
  }
  if (type == LUA_TNUMBER) {
    lua_pushvalue(L, index);
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    std::string out(text, len);
    lua_pop(L, 1);
    return out;
  }
  return std::nullopt;
}

std::optional<int64_t> to_integer(lua_State* L, int index) {
  if (!push_number(L, index)) return std::nullopt;
  auto out = number_to_integer(L, -1);
  lua_pop(L, 1);
  return out;
}

std::string check_text(lua_State* L, int arg) {
  auto text = to_text(L, arg);
  if (!text) raise_conversion(L, arg, "String", "expected string or number");
  return std::move(*text);
}

std::optional<std::string> check_optional_text(lua_State* L, int arg) {
  if (lua_isnoneornil(L, arg)) return std::nullopt;
  return check_text(L, arg);
}

void check_table(lua_State* L, int arg) {
  if (!lua_istable(L, arg)) raise_conversion(L, arg, "table", "expected table");
}

int64_t check_integer(lua_State* L, int arg) {
  if (!push_number(L, arg)) raise_conversion(L, arg, "i64", "expected number or string coercible to number");
  auto out = number_to_integer(L, -1);
  lua_pop(L, 1);
  if (!out) raise_conversion(L, arg, "i64", "out of range");
  return *out;
}

std::optional<int64_t> check_optional_integer(lua_State* L, int arg) {
  if (lua_isnoneornil(L, arg)) return std::nullopt;
  return check_integer(L, arg);
}

uint64_t check_u64(lua_State* L, int arg) {
  if (!push_number(L, arg)) raise_conversion(L, arg, "u64", "expected number or string coercible to number");
  std::optional<uint64_t> out;
  if (lua_isinteger(L, -1)) {
    lua_Integer v = lua_tointeger(L, -1);
    if (v >= 0) out = static_cast<uint64_t>(v);
  } else {
    lua_Number n = lua_tonumber(L, -1);
    if (std::isfinite(n) && n > -1.0 && n < 18446744073709551616.0) out = static_cast<uint64_t>(std::trunc(n));
  }
  lua_pop(L, 1);
  if (!out) raise_conversion(L, arg, "u64", "out of range");
  return *out;
}

uint8_t check_u8(lua_State* L, int arg) {
  if (!push_number(L, arg)) raise_conversion(L, arg, "u8", "expected number or string coercible to number");
  std::optional<uint8_t> out;
  if (lua_isinteger(L, -1)) {
    lua_Integer v = lua_tointeger(L, -1);
    if (v >= 0 && v <= 255) out = static_cast<uint8_t>(v);
  } else {
    lua_Number n = lua_tonumber(L, -1);
    if (std::isfinite(n) && n > -1.0 && n < 256.0) out = static_cast<uint8_t>(std::trunc(n));
  }
  lua_pop(L, 1);
  if (!out) raise_conversion(L, arg, "u8", "out of range");
  return *out;
}

namespace {

// An integer argument within [low, high], named `target` in the error.
int64_t check_ranged(lua_State* L, int arg, std::string_view target, int64_t low, int64_t high) {
  if (!push_number(L, arg)) raise_conversion(L, arg, target, "expected number or string coercible to number");
  auto out = number_to_integer(L, -1);
  lua_pop(L, 1);
  if (!out || *out < low || *out > high) raise_conversion(L, arg, target, "out of range");
  return *out;
}

}  // namespace

uint16_t check_u16(lua_State* L, int arg) { return static_cast<uint16_t>(check_ranged(L, arg, "u16", 0, 65535)); }

int32_t check_i32(lua_State* L, int arg) {
  return static_cast<int32_t>(check_ranged(L, arg, "i32", INT32_MIN, INT32_MAX));
}

uint64_t check_size(lua_State* L, int arg, std::string_view target) {
  return static_cast<uint64_t>(check_ranged(L, arg, target, 0, INT64_MAX));
}

std::string check_bytes(lua_State* L, int arg) {
  int type = lua_type(L, arg);
  if (type == LUA_TSTRING) {
    size_t len = 0;
    const char* data = lua_tolstring(L, arg, &len);
    return std::string(data, len);
  }
  if (type == LUA_TNUMBER) return *to_text(L, arg);
  raise_conversion(L, arg, "string", "expected string or number");
}

bool flag(lua_State* L, int arg) { return lua_toboolean(L, arg) != 0; }

std::optional<std::string> field_text(lua_State* L, int table, const char* name) {
  table = lua_absindex(L, table);
  lua_getfield(L, table, name);
  auto out = to_text(L, -1);
  lua_pop(L, 1);
  return out;
}

std::optional<int64_t> field_integer(lua_State* L, int table, const char* name) {
  table = lua_absindex(L, table);
  lua_getfield(L, table, name);
  auto out = to_integer(L, -1);
  lua_pop(L, 1);
  return out;
}

std::optional<std::string> trim_optional(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto trimmed = common::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace plugin::extension::api::args
