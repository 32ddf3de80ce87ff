#include "plugin/core/lua/convert.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/core/lua/lua_test_util.h"

namespace plugin::core::lua {
namespace {

using test_support::run_lua;

// The JSON text of the value the chunk returns, or the conversion's error.
common::Result<std::string> json_of(LuaState& state, const std::string& code) {
  lua_State* L = state.get();
  const int top = lua_gettop(L);
  if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    return common::fail(pop_error_text(L, LUA_ERRRUN));
  }
  auto json = lua_to_json(L, -1);
  EXPECT_EQ(lua_gettop(L), top + 1) << "the conversion leaves the stack as it was";
  lua_settop(L, top);
  if (!json) return std::move(json).take_error();
  return json->dump();
}

TEST(LuaToJsonTest, Conversions) {
  struct Case {
    const char* code;
    const char* json;  // or the error text
    bool ok = true;
  };
  const Case cases[] = {
      {"return {1, 2, nil, 4}", "[1,2,null,4]"},
      {"return {}", "{}"},
      {"return nil", "null"},
      {"return 3", "3"},
      {"return 3.0", "3.0"},
      {"return -2.5", "-2.5"},
      {"return 'caf\\u{E9}'", "\"caf\xC3\xA9\""},
      {"return {true, false}", "[true,false]"},
      {"return {a = 1, [1] = 'x'}", "{\"1\":\"x\",\"a\":1}"},
      {"return {b = {c = {}}, a = {1}}", "{\"a\":[1],\"b\":{\"c\":{}}}"},
      {"return {[2.5] = 'x', a = 1}", "{\"2.5\":\"x\",\"a\":1}"},
      {"return {[true] = 1}", "{}"},
      {"return {[-1] = 1, [0] = 2, [1.5] = 3}", "{}"},
      {"return {f = print, co = coroutine.create(print)}", "{\"co\":null,\"f\":null}"},
      {"return {print}", "[null]"},
      {"return setmetatable({}, {__index = function() return 1 end, __pairs = error})", "{}"},
      {"return {[3] = 'c'}", "[null,null,\"c\"]"},
      {"return 0/0", "non-finite float", false},
      {"return {x = {y = {1/0}}}", "non-finite float", false},
      {"return {-1/0}", "non-finite float", false},
      {"return '\\xff'", "error converting Lua string to text (invalid UTF-8)", false},
      {"return {['\\xff'] = 1}", "error converting Lua string to text (invalid UTF-8)", false},
      {"return {[true] = 1, a = 1}", "error converting Lua boolean to text (a string or number key was expected)",
       false},
  };
  LuaState state = test_support::full_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto json = json_of(state, c.code);
    if (c.ok) {
      ASSERT_TRUE(json) << json.error();
      EXPECT_EQ(*json, c.json);
    } else {
      ASSERT_FALSE(json) << *json;
      EXPECT_EQ(json.error(), c.json);
    }
  }
}

TEST(LuaToJsonTest, NestingLimit) {
  LuaState state = test_support::full_state();
  const std::string nest = "local function nest(n) local t = {} for i = 2, n do t = {t} end return t end ";
  auto deepest = json_of(state, nest + "return nest(127)");
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(*deepest, std::string(126, '[') + "{}" + std::string(126, ']'));
  const std::string too_deep = "tables nested deeper than 127 levels";
  auto deeper = json_of(state, nest + "return nest(128)");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), too_deep);
  auto itself = json_of(state, "local t = {} t[1] = t return t");
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error(), too_deep);
  auto cycle = json_of(state, "local a, b = {}, {} a.b = b b.a = a return a");
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(), too_deep);
}

TEST(LuaToJsonTest, SparseArrayLimit) {
  LuaState state = test_support::full_state();
  // Dense part of `filled` keys plus one key at `largest`.
  auto sparse = [&](int filled, int largest) {
    return json_of(state, "local t = {} for i = 1, " + std::to_string(filled) + " do t[i] = 0 end t[" +
                              std::to_string(largest) + "] = 1 return t");
  };
  auto at_bound = sparse(0, 65536);
  ASSERT_TRUE(at_bound) << at_bound.error();
  EXPECT_EQ(at_bound->size(), 65535 * 5 + 3);  // "[" + 65535 "null," + "1]"
  auto above_bound = sparse(0, 65537);
  ASSERT_FALSE(above_bound);
  EXPECT_EQ(above_bound.error(), "sparse array: largest index 65537 for 1 elements");
  // Above the bound, an array is fine while its largest key is at most twice its key count.
  EXPECT_TRUE(sparse(49999, 100000));
  auto half_empty = sparse(49998, 100000);
  ASSERT_FALSE(half_empty);
  EXPECT_EQ(half_empty.error(), "sparse array: largest index 100000 for 49999 elements");
  auto huge = json_of(state, "return {[math.maxinteger] = 1}");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "sparse array: largest index 9223372036854775807 for 1 elements");
}

TEST(JsonToLuaTest, Conversions) {
  struct Case {
    const char* json;
    const char* check;  // a Lua expression over the converted value `v`
  };
  const Case cases[] = {
      {"null", "v == nil"},
      {"true", "v == true"},
      {"-5", "math.type(v) == 'integer' and v == -5"},
      {"9223372036854775807", "math.type(v) == 'integer' and v == math.maxinteger"},
      {"18446744073709551615", "math.type(v) == 'float' and v == 2^64"},
      {"2.0", "math.type(v) == 'float' and v == 2"},
      {"\"caf\xC3\xA9\"", "v == 'caf\\u{E9}'"},
      {"[]", "type(v) == 'table' and next(v) == nil and getmetatable(v) == nil"},
      {"{}", "type(v) == 'table' and next(v) == nil and getmetatable(v) == nil"},
      {"[1, null, 3]", "v[1] == 1 and v[2] == nil and v[3] == 3"},
      {"{\"a\": null, \"b\": 1}", "v.a == nil and v.b == 1 and next(v, next(v)) == nil"},
      {"{\"10\": 1}", "v['10'] == 1 and v[10] == nil"},
      {"{\"a\": [{\"b\": [true]}]}", "v.a[1].b[1] == true"},
  };
  LuaState state = test_support::full_state();
  lua_State* L = state.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    json_to_lua(L, nlohmann::json::parse(c.json));
    lua_setglobal(L, "v");
    auto r = run_lua(L, std::string("return ") + c.check);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "true");
  }
}

TEST(JsonToLuaTest, NonFiniteRecordFieldArrivesAsNil) {
  LuaState state = test_support::full_state();
  lua_State* L = state.get();
  nlohmann::json record = {{"a", std::numeric_limits<double>::quiet_NaN()}, {"b", 1}};
  // The record's JSON form goes through text on its way to clients, where NaN is null.
  json_to_lua(L, nlohmann::json::parse(record.dump()));
  lua_setglobal(L, "v");
  auto r = run_lua(L, "return v.a == nil and v.b == 1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "true");
}

TEST(JsonToLuaTest, CreateStringKeepsEveryByte) {
  LuaState state = test_support::full_state();
  lua_State* L = state.get();
  create_string(L, std::string("a\0\xff", 3));
  lua_setglobal(L, "s");
  auto r = run_lua(L, "return #s, s:byte(1, 3)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "3\t97\t0\t255");
}

TEST(JsonToLuaTest, RecordConverters) {
  LuaState state = test_support::full_state();
  lua_State* L = state.get();
  api::dto::DeviceDto device;
  device.port = "COM3";
  device.name = "Strip";
  device.brightness.value = 40;
  devices_to_lua(L, {device});
  lua_setglobal(L, "devices");
  device_to_lua(L, device);
  lua_setglobal(L, "device");
  led_locks_to_lua(L, {});
  lua_setglobal(L, "locks");
  api::dto::AudioDeviceState audio;
  audio.effective_index = 2;
  scope_audio_state_to_lua(L, audio);
  lua_setglobal(L, "audio");
  json_values_to_lua(L, {nlohmann::json(1), nlohmann::json(nullptr), nlohmann::json("x")});
  lua_setglobal(L, "values");
  auto r = run_lua(L, R"(
    return devices[1].port == 'COM3' and #devices == 1, device.name, device.nickname == nil,
      math.type(device.brightness.value), device.mode.selected_effect_id == nil,
      next(locks) == nil, audio.selected_index == nil and audio.effective_index,
      values[1], values[2], values[3])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "true\tStrip\ttrue\tinteger\ttrue\ttrue\t2\t1\tnil\tx");
}

}  // namespace
}  // namespace plugin::core::lua
