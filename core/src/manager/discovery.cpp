#include "manager/discovery.h"

#include "logger/log.h"

namespace manager::discovery {

void start_device_discovery(DeviceManager&, server::EventEmitter&) {
  logger::info("core_lib::manager::discovery", "[mdns] No mDNS controller types registered, skipping browse");
}

}  // namespace manager::discovery
