#pragma once
// What Core says when a thread stuck in a plugin's call is left behind: the first such thread of a
// plugin version holds that version, and the log tells once that it is not started again.

#include <string>
#include <string_view>

#include "common/left_behind.h"

namespace plugin::core {

// Logs, at warn level and once per hold, that the plugin of `left` is held: which plugin and
// version, and the hook its thread is stuck in; for an instance that drives a port, also that the
// port stays held. Nothing when `left` held nothing new.
void report_held_plugin(const ::common::LeftThread& left);

// The refusal of a start of a held plugin version, as text.
std::string held_plugin_error(std::string_view id, std::string_view version);

}  // namespace plugin::core
