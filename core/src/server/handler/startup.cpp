#include "server/handler/startup.h"

#include "server/server.h"

namespace server::handler {

runtime::StartupStatusDto startup_status_snapshot(const HandlerContext& ctx) {
  if (!ctx.startup) return {};
  return ctx.startup->snapshot();
}

common::Status ensure_plugins_ready(const HandlerContext& ctx) {
  auto state = startup_status_snapshot(ctx).plugins.state;
  if (state == runtime::StartupPhaseState::Complete || state == runtime::StartupPhaseState::Failed) return {};
  return common::fail(std::string(kPluginsNotReady));
}

}  // namespace server::handler
