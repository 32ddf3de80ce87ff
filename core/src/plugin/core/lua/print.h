#pragma once
// The functions through which plugins write to Core's log: `print` (any values, joined by tabs
// through stringify_value, never raising) and the one-argument `host.log` of controller and
// effect plugins. All write at info level, as the plugin's own output, which the logger bounds per
// plugin (logger/plugin_output.h).

#include <string>
#include <string_view>

#include <lua.hpp>

namespace plugin::core::lua {

inline constexpr std::string_view kBootstrapLogTarget = "core_lib::plugin::core::bootstrap";
inline constexpr std::string_view kControllerRuntimeLogTarget = "core_lib::plugin::controller::runtime";
inline constexpr std::string_view kEffectRuntimeLogTarget = "core_lib::plugin::effect::runtime";

// The `print` every state gets first: the message "[<log_prefix>] [<plugin_id>] <text>" under
// kBootstrapLogTarget, no fields.
void push_prefixed_print(lua_State* L, std::string log_prefix, std::string plugin_id);

// The `print` that controller and effect states put in its place: the message
// "[plugins] lua print" with the fields `plugin` (the id) and `msg` (the text) under `target`.
void push_plugin_print(lua_State* L, std::string_view target, std::string plugin_id);

// `host.log` of controller and effect states: its first argument must be a string or a number
// (else the usual bad-argument error); writes "[plugins] log" with the fields `plugin` and `msg`
// under `target`. Ill-formed UTF-8 in the text is replaced.
void push_host_log(lua_State* L, std::string_view target, std::string plugin_id);

}  // namespace plugin::core::lua
