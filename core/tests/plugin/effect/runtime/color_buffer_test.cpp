#include "plugin/effect/runtime/color_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/core/lua/state.h"

namespace plugin::effect::runtime {
namespace {

// Two buffers in one state: the methods write each into its own frame, whichever of them is the
// one they were first made for, and called on the other they take it for the other.
TEST(ColorBuffer, EveryBufferOfAStateWritesItsOwnFrame) {
  auto state = core::lua::LuaState::create();
  ASSERT_TRUE(state.ok());
  lua_State* L = state->get();
  std::vector<uint8_t> first(6, 0), second(6, 0);
  ColorBufferRecord* records[2] = {};
  auto pushed = core::lua::protected_call(L, 2, [&](lua_State* L) {
    records[0] = push_color_buffer(L);
    records[1] = push_color_buffer(L);
    return 2;
  });
  ASSERT_TRUE(pushed.ok()) << pushed.error();
  records[0]->attach(first.data(), 2);
  records[1]->attach(second.data(), 2);

  const std::string script = R"(
    local a, b = ...
    a:set(1, 1, 2, 3)
    b:set(1, 4, 5, 6)
    a.set(b, 2, 7, 8, 9)
    b.set_hsv(a, 2, 120, 1, 1)
    b:set(2, b:len() + a.len(a), 0, 0)
  )";
  ASSERT_EQ(luaL_loadstring(L, script.c_str()), LUA_OK);
  lua_insert(L, -3);
  ASSERT_EQ(lua_pcall(L, 2, 0, 0), LUA_OK) << lua_tostring(L, -1);
  EXPECT_EQ(first, (std::vector<uint8_t>{1, 2, 3, 0, 255, 0}));
  EXPECT_EQ(second, (std::vector<uint8_t>{4, 5, 6, 4, 0, 0}));
}

}  // namespace
}  // namespace plugin::effect::runtime
