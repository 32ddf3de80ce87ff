#include "plugin/core/lua/stringify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin/core/lua/lua_test_util.h"

namespace plugin::core::lua {
namespace {

using test_support::run_lua;

TEST(StringifyTest, ValuesOfEveryKind) {
  struct Case {
    const char* values;  // a Lua expression list
    const char* text;
  };
  const Case cases[] = {
      {"1, 2.0, 'x', nil, true", "1\t2\tx\tnil\ttrue"},
      {"", ""},
      {"-7, false", "-7\tfalse"},
      {"0.1, 2.5, -0.5", "0.1\t2.5\t-0.5"},
      {"1e21", "1000000000000000000000"},
      {"2^63", "9223372036854775808"},
      {"1e-7", "0.0000001"},
      {"0/0, 1/0, -1/0", "NaN\tinf\t-inf"},
      {"math.maxinteger, math.mininteger", "9223372036854775807\t-9223372036854775808"},
      {"'tab\\tand\\nline'", "tab\tand\nline"},
      {"'caf\\u{E9}'", "caf\xC3\xA9"},
      {"'a', '\\xff', 'b'", "a\t<failed to stringify lua value: the string is not valid UTF-8>\tb"},
      {"setmetatable({}, {__tostring = function() return 'shown' end})", "shown"},
      {"setmetatable({}, {__tostring = function() error('nope', 0) end}), 1",
       "<failed to stringify lua value: nope>\t1"},
      {"setmetatable({}, {__tostring = function() return {} end})",
       "<failed to stringify lua value: '__tostring' must return a string>"},
      {"setmetatable({}, {__tostring = function() return '\\xfe' end})",
       "<failed to stringify lua value: the text is not valid UTF-8>"},
  };
  LuaState state = test_support::full_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    auto text = run_lua(state.get(), std::string("return ") + c.values);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(StringifyTest, ObjectsUseLuasOwnConversion) {
  LuaState state = test_support::full_state();
  auto text =
      run_lua(state.get(), "return {}, function() end, coroutine.create(print), setmetatable({}, {__name = 'Thing'})");
  ASSERT_TRUE(text) << text.error();
  EXPECT_THAT(*text, ::testing::MatchesRegex("table: 0x[0-9a-f]+\tfunction: 0x[0-9a-f]+\tthread: 0x[0-9a-f]+\t"
                                             "Thing: 0x[0-9a-f]+"));
}

TEST(StringifyTest, LightUserdata) {
  LuaState state = test_support::full_state();
  lua_State* L = state.get();
  lua_pushlightuserdata(L, nullptr);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(0xBEEF));
  EXPECT_EQ(stringify_value(L, 1, 2), "null\tlightuserdata: 0xbeef");
  EXPECT_EQ(lua_gettop(L), 2);
}

TEST(StringifyTest, Utf8LossyReplacesOnlyBadSequences) {
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xC3\xA9\xED\xA0\x80"), "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

}  // namespace
}  // namespace plugin::core::lua
