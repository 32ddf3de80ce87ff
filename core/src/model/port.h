#pragma once
// A port found by the hardware inventory: a serial port or an HID device interface.

#include <cstdint>
#include <optional>
#include <string>

#include "model/identity.h"

namespace manager::inventory {

struct DiscoveredPort {
  enum class Kind : uint8_t { Hid, Serial };

  Kind kind = Kind::Serial;
  std::string name;  // the HID device path or the serial port's name

  // Serial ports: the USB device behind the port; all three absent for a port not on USB.
  std::optional<uint16_t> usb_vid;
  std::optional<uint16_t> usb_pid;
  std::optional<uint8_t> usb_interface;

  // HID devices, as hidapi reports them.
  uint16_t vid = 0;
  uint16_t pid = 0;
  int32_t interface_number = -1;  // hidapi's -1 (any value below 0): not known

  // An HID port's key of its parsed path (the trimmed path when it does not parse); a serial
  // port's trimmed name.
  std::string port_key() const {
    if (kind == Kind::Hid) return HardwareId::key_for_path(name);
    return std::string(trim_unicode(name));
  }
};

}  // namespace manager::inventory
