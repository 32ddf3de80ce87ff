#include "manager/discovery.h"

#include "logger/log.h"
#include "server/broadcaster.h"
#include "server/device_scan.h"

namespace manager::discovery {

void start_device_discovery(DeviceManager& devices, const std::shared_ptr<server::EventEmitter>& emitter) {
  auto outcome = devices::scan_new_controllers(devices, devices.inventory(), emitter);
  if (outcome.changed()) server::broadcaster::report_device_changes(devices, outcome, emitter);
  server::broadcaster::emit_devices_changed(devices, *emitter);
  logger::info("core_lib::manager::discovery", "[mdns] No mDNS controller types registered, skipping browse");
}

}  // namespace manager::discovery
