#include "plugin/core/held.h"

#include <fmt/format.h>

#include "logger/log.h"

namespace plugin::core {

namespace {

constexpr std::string_view kLogTarget = "core_lib::plugin::core::held";

}  // namespace

void report_held_plugin(const ::common::LeftThread& left) {
  if (!left.newly_held || !left.call) return;
  const auto& call = *left.call;
  if (call.plugin->port.empty()) {
    logger::warn(kLogTarget,
                 "[plugins] Plugin is stuck in a call that does not return; it is not started again until Core "
                 "restarts or another version of it is installed",
                 {{"plugin", call.plugin->id}, {"version", call.plugin->version}, {"hook", call.hook}});
    return;
  }
  // Another version helps on other ports only: the stuck call keeps this one open.
  logger::warn(kLogTarget,
               "[plugins] Plugin is stuck in a call that does not return; it is not started again until Core "
               "restarts or another version of it is installed; its port stays held until Core restarts",
               {{"plugin", call.plugin->id},
                {"version", call.plugin->version},
                {"hook", call.hook},
                {"port", call.plugin->port}});
}

std::string held_plugin_error(std::string_view id, std::string_view version) {
  return fmt::format("Plugin '{}' {} is not started again: a thread of it is stuck in a call that does not return", id,
                     version);
}

}  // namespace plugin::core
