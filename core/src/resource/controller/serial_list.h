#pragma once
// The serial ports of the machine, listed through udev: tty devices that have a parent device
// (virtual consoles and pseudo-terminals have none), with the USB details of the device behind
// the port.

#include <vector>

#include "common/result.h"
#include "model/port.h"

namespace resource::controller {

// In the order udev lists them. The port name is the device node. Fails when udev cannot list.
common::Result<std::vector<manager::inventory::DiscoveredPort>> list_serial_ports();

}  // namespace resource::controller
