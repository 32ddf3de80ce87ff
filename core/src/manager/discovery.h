#pragma once
// Device discovery at start-up: the first scan for controllers and its report. The mDNS browser
// and the device-change and resume triggers come later.

#include <memory>

#include "manager/devices.h"
#include "server/event.h"

namespace manager::discovery {

// Blocking: the first scan for controllers, its report, one "devices-changed", then the mDNS
// browse (none registered yet).
void start_device_discovery(DeviceManager& devices, const std::shared_ptr<server::EventEmitter>& emitter);

}  // namespace manager::discovery
