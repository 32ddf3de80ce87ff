#pragma once
// Start-up readiness as requests see it.

#include "common/result.h"
#include "model/startup_status.h"

namespace server {
struct HandlerContext;
}

namespace server::handler {

inline constexpr std::string_view kPluginsNotReady =
    "Plugin initialization is still in progress. Please wait a moment and try again.";

// A copy of the current start-up status (all phases pending when no tracker is set).
runtime::StartupStatusDto startup_status_snapshot(const HandlerContext& ctx);

// Succeeds once the plugins phase has completed or failed; the plugin-changing methods call it
// first and change nothing while plugins are still loading.
common::Status ensure_plugins_ready(const HandlerContext& ctx);

}  // namespace server::handler
