#pragma once
// The text form of Lua values that every plugin `print` and log function writes.

#include <string>
#include <string_view>

#include <lua.hpp>

#include "common/text.h"

namespace plugin::core::lua {

// The values in the `count` stack slots from `first` on, each turned into text and joined with one
// tab between neighbours (no values: the empty text). Never raises: a value that cannot be turned
// into text (a string that is not UTF-8, a __tostring that raises or returns no string) becomes
// "<failed to stringify lua value: <error>>". Runs __tostring metamethods in protected mode.
std::string stringify_value(lua_State* L, int first, int count);

// The shortest decimal that reads back as the same double, never in exponent form, without a
// fractional part when whole (2.0 -> "2", 1e21 -> "1000000000000000000000"); "NaN", "inf", "-inf".
std::string format_float(double value);

using common::utf8_lossy;

}  // namespace plugin::core::lua
