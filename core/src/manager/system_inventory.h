#pragma once
// The inventory of this machine: serial ports listed through udev, HID interfaces through the HID
// layer, and controllers made for new ports by the built-in drivers first, then by the enabled
// controller plugins whose match accepts the port.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/left_behind.h"
#include "common/result.h"
#include "manager/inventory.h"
#include "plugin/controller/registry.h"
#include "plugin/controller/runtime/lua_controller.h"
#include "resource/controller/hid.h"
#include "telemetry/telemetry.h"

namespace manager::inventory {

// A built-in driver's answer for one port: a controller, nothing (not its port), or an error.
struct NotMine {};
using DriverOutcome = std::variant<std::unique_ptr<resource::controller::Controller>, NotMine, common::Error>;

struct ControllerDriver {
  std::string name;
  std::string description;
  std::function<DriverOutcome(const DiscoveredPort&)> create;
};

struct InventorySources {
  // Lists the serial ports; empty: the system's list.
  std::function<common::Result<std::vector<DiscoveredPort>>()> list_serial_ports;
  // HID devices, also handed to the plugins; none: no HID port is listed.
  std::shared_ptr<resource::controller::HidApi> hid;
  // Asked first, head first.
  std::vector<ControllerDriver> drivers;
  // The controller plugins in registry order; empty: the process's registry.
  std::function<plugin::controller::registry::RegistrySnapshot()> plugins;
  // Whether a plugin is enabled; empty: the process's enabled map.
  std::function<bool(const std::string& id)> is_enabled;
  // `host.system` of plugins with "system:info"; empty: an empty table.
  std::function<void(lua_State*)> push_system_info;
  // Where ports nobody takes are reported; none: nowhere.
  std::shared_ptr<telemetry::Telemetry> telemetry;
  // Where a plugin's thread stuck in creating or releasing a controller is counted once it is
  // given up on; none: those calls are not bounded. A port that such a thread keeps open is passed
  // over.
  std::shared_ptr<common::LeftBehindThreads> left_behind;
};

class SystemInventory final : public PortInventory {
 public:
  explicit SystemInventory(InventorySources sources);

  std::vector<DiscoveredPort> enumerate_ports() const override;
  std::vector<std::unique_ptr<resource::controller::Controller>> create_controllers(
      const std::vector<DiscoveredPort>& ports, const std::set<std::string>& known_port_keys) const override;

 private:
  // Whether a thread given up on keeps the port open; logs the refusal at warn level.
  bool held_open(const DiscoveredPort& port) const;

  InventorySources sources_;
};

// The built-in driver of DRGB HID controllers over `hid`, its keep-alives timed by `clock`.
ControllerDriver drgb_hid_driver(std::shared_ptr<resource::controller::HidApi> hid,
                                 std::shared_ptr<common::Clock> clock);

// The inventory Core runs with: the system's serial ports and hidapi.
std::shared_ptr<SystemInventory> make_system_inventory(std::shared_ptr<telemetry::Telemetry> telemetry,
                                                       std::shared_ptr<common::LeftBehindThreads> left_behind);

}  // namespace manager::inventory
