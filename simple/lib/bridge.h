#pragma once
// The page side of the command bridge: the script every main-frame page of the shell starts with,
// and the framework commands that need no window.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tevra::bridge {

inline constexpr std::string_view kHandlerName = "tevraShell";
inline constexpr std::string_view kPageScheme = "tevra";

// Defines window.__CORVALT_SHELL__ {invoke, listen, platform, frameworkVersion} in the shell's own
// pages and the screen-overlay page, never in extension pages. Every message carries `token`,
// which only this script knows, so frames that are not the main page cannot call the shell.
std::string init_script(std::string_view token, std::string_view framework_version);

// The statement that hands an event to the page's listeners.
std::string emit_script(std::string_view event, const nlohmann::json& payload);

// "plugin:log|log": level 1 (trace) to 5 (error); the target is "webview", or "webview:" and the
// location when one is given.
common::Result<nlohmann::ordered_json> log_from_page(const nlohmann::json& args);

// "plugin:opener|open_url": mailto, tel, http and https addresses, handed to xdg-open.
common::Result<nlohmann::ordered_json> open_url(const nlohmann::json& args);
// Whether the opener may hand this address on.
bool url_allowed(std::string_view url);

}  // namespace tevra::bridge
