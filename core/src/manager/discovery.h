#pragma once
// Device discovery at start-up. Hardware enumeration and the mDNS browser arrive with the
// controllers; until then the first scan finds nothing.

#include "manager/devices.h"
#include "server/event.h"

namespace manager::discovery {

// Blocking: the first scan for controllers, then the mDNS browse (none registered yet).
void start_device_discovery(DeviceManager& devices, server::EventEmitter& emitter);

}  // namespace manager::discovery
