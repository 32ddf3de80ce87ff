#pragma once
// Running snippets of Lua in a test state.

#include <string>
#include <string_view>

#include <lua.hpp>

#include "common/result.h"
#include "plugin/core/lua/state.h"
#include "plugin/core/lua/stringify.h"

namespace test_support {

// Runs `code` as a chunk; its results as print would write them, or the rendered error text.
inline common::Result<std::string> run_lua(lua_State* L, std::string_view code) {
  const int top = lua_gettop(L);
  int status = luaL_loadbufferx(L, code.data(), code.size(), "=test", "t");
  if (status == LUA_OK) status = lua_pcall(L, 0, LUA_MULTRET, 0);
  if (status != LUA_OK) return common::fail(plugin::core::lua::pop_error_text(L, status));
  std::string out = plugin::core::lua::stringify_value(L, top + 1, lua_gettop(L) - top);
  lua_settop(L, top);
  return out;
}

// A fresh state with every standard library.
inline plugin::core::lua::LuaState full_state() {
  auto state = plugin::core::lua::LuaState::create();
  luaL_openlibs(state->get());
  return std::move(*state);
}

}  // namespace test_support
