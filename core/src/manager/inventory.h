#pragma once
// The hardware inventory as the device registry's scans use it: the enumerated ports with their
// port keys, and making controllers for ports nobody drives yet. The drivers and controller
// plugins implement it; scans only ask.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/port.h"
#include "resource/controller/controller.h"

namespace manager::inventory {

class PortInventory {
 public:
  virtual ~PortInventory() = default;
  virtual std::vector<DiscoveredPort> enumerate_ports() const = 0;
  // Controllers for the ports whose key is not in `known_port_keys`; the caller owns them.
  virtual std::vector<std::unique_ptr<resource::controller::Controller>> create_controllers(
      const std::vector<DiscoveredPort>& ports, const std::set<std::string>& known_port_keys) const = 0;
};

// A machine without ports.
class NoPorts final : public PortInventory {
 public:
  std::vector<DiscoveredPort> enumerate_ports() const override { return {}; }
  std::vector<std::unique_ptr<resource::controller::Controller>> create_controllers(
      const std::vector<DiscoveredPort>&, const std::set<std::string>&) const override {
    return {};
  }
};

inline std::set<std::string> port_key_set(const std::vector<DiscoveredPort>& ports) {
  std::set<std::string> keys;
  for (const auto& port : ports) keys.insert(port.port_key());
  return keys;
}

}  // namespace manager::inventory
