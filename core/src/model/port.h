#pragma once
// A port found by the hardware inventory: a serial port or an HID device interface.

#include <cstdint>
#include <string>

#include "model/identity.h"

namespace manager::inventory {

struct DiscoveredPort {
  enum class Kind : uint8_t { Hid, Serial };

  Kind kind = Kind::Serial;
  std::string name;  // the HID device path or the serial port's name

  // An HID port's key of its parsed path (the trimmed path when it does not parse); a serial
  // port's trimmed name.
  std::string port_key() const {
    if (kind == Kind::Hid) return HardwareId::key_for_path(name);
    return std::string(trim_unicode(name));
  }
};

}  // namespace manager::inventory
