#include "server/handler/device_change.h"

#include "manager/devices.h"
#include "manager/linked.h"
#include "manager/runner/ops.h"
#include "server/broadcaster.h"
#include "server/handler/params.h"
#include "server/server.h"

namespace server::handler {

common::Result<manager::Scope> scope_param(const nlohmann::json& params) {
  auto port = required_string_param(params, "port");
  if (!port) return std::move(port).take_error();
  return manager::Scope{std::move(*port), optional_string_param(params, "outputId"),
                        optional_string_param(params, "segmentId")};
}

MethodResult finish_device_change(HandlerContext& ctx, const manager::Scope& scope, AfterChange after) {
  manager::devices::save_device_config(*ctx.devices, scope.port);
  switch (after) {
    case AfterChange::Emit: manager::emit_devices_changed(*ctx.devices, *ctx.broadcaster); break;
    case AfterChange::Linked:
    case AfterChange::LinkedBrightness:
      // The flag is read after the save: a switch of linked control that lands in between decides.
      if (!ctx.devices->linked_control_enabled()) break;
      if (after == AfterChange::Linked) {
        manager::linked::sync_scope_to_linked_devices(*ctx.devices, scope, ctx.broadcaster);
      } else {
        manager::linked::sync_brightness_to_linked_devices(*ctx.devices, scope);
      }
      manager::emit_devices_changed(*ctx.devices, *ctx.broadcaster);
      break;
  }
  return nlohmann::json(nullptr);
}

}  // namespace server::handler
