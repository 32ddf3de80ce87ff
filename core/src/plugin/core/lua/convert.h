#pragma once
// JSON values to Lua values and back: the one road by which host records reach a script and data
// from a script reaches the host.
//
// json_to_lua: null -> nil, booleans, integers (unsigned above INT64_MAX -> nearest float), floats
// stay floats, strings as their bytes, arrays -> tables keyed 1..n (a null leaves a hole), objects
// -> tables keyed by member name. No metatables; an empty array and an empty object both give {}.
//
// lua_to_json: nil -> null, booleans, integers, finite floats (non-finite fail "non-finite float"),
// UTF-8 strings, tables by raw access (see lua_to_json), anything else -> null. Objects come out
// with their keys in ascending byte order.

#include <string_view>
#include <vector>

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/device_records.h"

namespace plugin::core::lua {

// Deepest nesting of tables that lua_to_json converts (the JSON reader's limit); a table that
// holds itself reaches it too.
inline constexpr int kMaxJsonDepth = 127;
// A table whose largest positive integer key is above this bound converts as an array only when
// that key is at most twice its count of positive integer keys.
inline constexpr lua_Integer kMaxSparseArrayIndex = 65536;

// Pushes the Lua value of `value`. Raises a Lua error when memory runs out: call in protected mode.
void json_to_lua(lua_State* L, const nlohmann::json& value);

// The JSON value of the Lua value at `index`. A table with a string key is an object (number keys
// written as Lua writes them, other key types fail); one with only positive integer keys an array
// of its largest key's length, missing keys giving null; any other table (empty included) an empty
// object. Fails with "non-finite float", "error converting Lua string to text (invalid UTF-8)",
// "error converting Lua <type> to text (a string or number key was expected)",
// "tables nested deeper than 127 levels" and "sparse array: largest index <n> for <k> elements".
// Uses raw access only (no metamethods run). Needs a little stack: call it from a host function.
common::Result<nlohmann::json> lua_to_json(lua_State* L, int index);

// Pushes a Lua string holding exactly `bytes` (zero bytes and any encoding included).
void create_string(lua_State* L, std::string_view bytes);

// Host records as Lua values: each record's own JSON form through json_to_lua.
void devices_to_lua(lua_State* L, const std::vector<api::dto::DeviceDto>& devices);
void device_to_lua(lua_State* L, const api::dto::DeviceDto& device);
void led_locks_to_lua(lua_State* L, const std::vector<api::dto::OutputLockState>& locks);
void scope_screen_state_to_lua(lua_State* L, const api::dto::ScreenState& state);
void scope_audio_state_to_lua(lua_State* L, const api::dto::AudioDeviceState& state);
// A JSON object (member names to values) as a table.
void json_map_to_lua(lua_State* L, const nlohmann::json& object);
// A list of JSON values as an array table.
void json_values_to_lua(lua_State* L, const std::vector<nlohmann::json>& values);

}  // namespace plugin::core::lua
