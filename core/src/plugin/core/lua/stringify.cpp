#include "plugin/core/lua/stringify.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.h"
#include "plugin/core/lua/state.h"

namespace plugin::core::lua {

namespace {

std::string failure(std::string_view error) { return fmt::format("<failed to stringify lua value: {}>", error); }

int call_tolstring(lua_State* L) {
  luaL_tolstring(L, 1, nullptr);
  return 1;
}

// Lua's own conversion (honouring __tostring and __name), in protected mode.
std::string stringify_object(lua_State* L, int index) {
  if (!lua_checkstack(L, 2)) return failure("stack overflow");
  lua_pushcfunction(L, &call_tolstring);
  lua_pushvalue(L, index);
  int status = lua_pcall(L, 1, 1, 0);
  if (status != LUA_OK) return failure(pop_error_message(L));
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  std::string out(text, len);
  lua_pop(L, 1);
  if (!common::valid_utf8(out)) return failure("the text is not valid UTF-8");
  return out;
}

std::string stringify_one(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) return fmt::format("{}", lua_tointeger(L, index));
      return format_float(lua_tonumber(L, index));
    case LUA_TSTRING: {
      size_t len = 0;
      const char* text = lua_tolstring(L, index, &len);
      std::string_view bytes(text, len);
      if (!common::valid_utf8(bytes)) return failure("the string is not valid UTF-8");
      return std::string(bytes);
    }
    case LUA_TLIGHTUSERDATA: {
      const void* p = lua_touserdata(L, index);
      if (p == nullptr) return "null";
      return fmt::format("lightuserdata: {:#x}", reinterpret_cast<std::uintptr_t>(p));
    }
    default: return stringify_object(L, index);
  }
}

}  // namespace

std::string stringify_value(lua_State* L, int first, int count) {
  first = lua_absindex(L, first);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.push_back('\t');
    out += stringify_one(L, first + i);
  }
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest text that reads back as the same value;
  // the longest (the smallest subnormal) needs 327 characters.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

}  // namespace plugin::core::lua
