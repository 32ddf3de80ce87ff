#pragma once
// Conversions of Lua arguments and table fields as every function of the `ext` table reads them.
// The check_ functions raise the bad-argument error "bad argument #<n>: error converting Lua
// <type> to <target> (<detail>)"; the others never raise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

namespace plugin::extension::api::args {

// Raises the bad-argument error of argument `arg` (never returns).
[[noreturn]] void raise_conversion(lua_State* L, int arg, std::string_view target, std::string_view detail);
[[noreturn]] void raise_text(lua_State* L, std::string_view message);

// A string (valid UTF-8) or a number in its Lua text form; nothing for anything else.
std::optional<std::string> to_text(lua_State* L, int index);
// An integer; a float in range cut toward zero; a string that reads as a number.
std::optional<int64_t> to_integer(lua_State* L, int index);

std::string check_text(lua_State* L, int arg);
// nil or absent gives nothing.
std::optional<std::string> check_optional_text(lua_State* L, int arg);
void check_table(lua_State* L, int arg);
int64_t check_integer(lua_State* L, int arg);
std::optional<int64_t> check_optional_integer(lua_State* L, int arg);
// Integers from 0 to 2^64 - 1; floats strictly between -1 and 2^64 cut toward zero.
uint64_t check_u64(lua_State* L, int arg);
// Integers from 0 to 255; floats strictly between -1 and 256 cut toward zero.
uint8_t check_u8(lua_State* L, int arg);
// Integers from 0 to 65535 ("u16"), and a signed 32-bit integer ("i32"); floats cut toward zero.
uint16_t check_u16(lua_State* L, int arg);
int32_t check_i32(lua_State* L, int arg);
// A count of bytes: an integer from 0 up, named `target` in the error ("usize").
uint64_t check_size(lua_State* L, int arg, std::string_view target = "usize");
// The raw bytes of a string (any bytes, zero included) or a number's text form.
std::string check_bytes(lua_State* L, int arg);
// Lua truth: nil, false and absent are false.
bool flag(lua_State* L, int arg);

// Table fields (the table at `table`), read leniently: nothing when missing or unconvertible.
std::optional<std::string> field_text(lua_State* L, int table, const char* name);
std::optional<int64_t> field_integer(lua_State* L, int table, const char* name);
// Leading and trailing white space removed; a blank text gives nothing.
std::optional<std::string> trim_optional(std::optional<std::string> text);

}  // namespace plugin::extension::api::args
