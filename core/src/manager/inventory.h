#pragma once
// The hardware inventory as the device registry's scans use it: the enumerated ports with their
// port keys, and making controllers for ports nobody drives yet. The drivers and controller
// plugins implement it; scans only ask.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "manager/identity.h"
#include "resource/controller/controller.h"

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

class PortInventory {
 public:
  virtual ~PortInventory() = default;
  virtual std::vector<DiscoveredPort> enumerate_ports() const = 0;
  // Controllers for the ports whose key is not in `known_port_keys`; the caller owns them.
  virtual std::vector<std::unique_ptr<resource::controller::Controller>> create_controllers(
      const std::vector<DiscoveredPort>& ports, const std::set<std::string>& known_port_keys) const = 0;
};

inline std::set<std::string> port_key_set(const std::vector<DiscoveredPort>& ports) {
  std::set<std::string> keys;
  for (const auto& port : ports) keys.insert(port.port_key());
  return keys;
}

}  // namespace manager::inventory
