#include "manager/global_actions.h"

#include <fmt/format.h>

namespace manager::global_actions {

common::Status execute_global_action(DeviceManager& devices, api::dto::ShortcutAction action, server::EventEmitter&) {
  if (devices.list_devices().empty()) return {};
  return common::fail(fmt::format("Global action '{}' is not supported yet", api::dto::to_string(action)));
}

}  // namespace manager::global_actions
