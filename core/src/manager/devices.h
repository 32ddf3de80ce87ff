#pragma once
// The device manager and the maintenance of its device map, as the rest of Core includes them:
// the `DeviceManager` object, attaching and removing controllers, and rebinding, restoring and
// saving a device's configuration.

#include "manager/device_manager.h"
#include "manager/devices/rebind.h"
#include "manager/devices/registry.h"
