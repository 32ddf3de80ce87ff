#pragma once
// A port found by the hardware inventory: a serial port or an HID device interface.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "model/identity.h"

namespace manager::inventory {

struct DiscoveredPort {
  enum class Kind : uint8_t { Hid, Serial };

  DiscoveredPort() = default;
  DiscoveredPort(Kind port_kind, std::string port_name) : kind(port_kind), name(std::move(port_name)) {}

  Kind kind = Kind::Serial;
  std::string name;  // the HID device path or the serial port's name

  // The USB texts of the device behind the port (serial ports: absent when not on USB).
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  // Serial ports: the USB device behind the port; all three absent for a port not on USB.
  std::optional<uint16_t> usb_vid;
  std::optional<uint16_t> usb_pid;
  std::optional<int32_t> usb_interface;
  // Serial ports: a native USB port (the USB interface is bound to the kernel's CDC-ACM driver),
  // which moves data at USB speed whatever baud rate it is set to.
  bool usb_cdc_acm = false;
  // Serial ports: the USB port the device is plugged into ("1-2.3"), which stays when the port's
  // name changes; absent for a port not on USB.
  std::optional<std::string> usb_path;

  // HID devices, as hidapi reports them.
  uint16_t vid = 0;
  uint16_t pid = 0;
  int32_t interface_number = -1;  // hidapi's -1 (any value below 0): not known
  std::optional<std::string> serial_number;
  std::string raw_path;  // what opens the device (the hidraw node); `name` is the path shown and keyed

  // The interface number as the port reports it: absent when not known.
  std::optional<int32_t> interface() const {
    if (kind == Kind::Serial) return usb_interface;
    if (interface_number < 0) return std::nullopt;
    return interface_number;
  }

  // An HID port's key of its parsed path (the trimmed path when it does not parse); a serial
  // port's trimmed name.
  std::string port_key() const {
    if (kind == Kind::Hid) return HardwareId::key_for_path(name);
    return std::string(trim_unicode(name));
  }
};

}  // namespace manager::inventory
