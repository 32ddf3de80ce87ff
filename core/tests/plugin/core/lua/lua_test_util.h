#pragma once
// Running snippets of Lua in a test state.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <lua.hpp>

#include "common/result.h"
#include "plugin/core/lua/guards.h"
#include "plugin/core/lua/state.h"
#include "plugin/core/lua/stringify.h"
#include "support/hang_guard.h"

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

// A fresh state with every standard library, guarded as a plugin's is.
inline plugin::core::lua::LuaState full_state() {
  auto state = plugin::core::lua::LuaState::create();
  luaL_openlibs(state->get());
  plugin::core::lua::install_guards(state->get());
  return std::move(*state);
}

// Runs `work` on a thread of its own; false when it has not ended within the hang guard. A thread
// that hangs is left running to the end of the process, with everything `work` owns.
inline bool ends_within_hang_guard(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([work = std::move(work), done]() mutable {
    work();
    work = nullptr;
    done->set_value();
  }).detach();
  return ended.wait_for(kHangGuard) == std::future_status::ready;
}

}  // namespace test_support
