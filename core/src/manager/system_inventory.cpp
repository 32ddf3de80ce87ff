#include "manager/system_inventory.h"

#include "logger/log.h"
#include "plugin/core/enabled.h"
#include "resource/controller/drgb_hid/drgb_hid.h"
#include "resource/controller/serial_list.h"
#include "resource/system_info/system_info.h"

namespace manager::inventory {
namespace {

constexpr std::string_view kLogTarget = "core_lib::manager::inventory";

DiscoveredPort hid_port(resource::controller::HidDeviceInfo info) {
  DiscoveredPort port{DiscoveredPort::Kind::Hid, std::move(info.path)};
  port.raw_path = std::move(info.raw_path);
  port.vid = info.vid;
  port.pid = info.pid;
  port.serial_number = std::move(info.serial_number);
  port.manufacturer = std::move(info.manufacturer);
  port.product = std::move(info.product);
  port.interface_number = info.interface_number < 0 ? -1 : info.interface_number;
  return port;
}

}  // namespace

SystemInventory::SystemInventory(InventorySources sources) : sources_(std::move(sources)) {
  if (!sources_.list_serial_ports) sources_.list_serial_ports = resource::controller::list_serial_ports;
  if (!sources_.plugins) sources_.plugins = [] { return plugin::controller::registry::snapshot(); };
  if (!sources_.is_enabled) {
    sources_.is_enabled = [](const std::string& id) { return plugin::core::enabled::controller_map().is_enabled(id); };
  }
}

std::vector<DiscoveredPort> SystemInventory::enumerate_ports() const {
  std::vector<DiscoveredPort> ports;
  if (auto serial = sources_.list_serial_ports()) {
    ports = std::move(*serial);
  } else {
    logger::warn(kLogTarget, "[inventory] Failed to enumerate serial ports", {{"err", serial.error()}});
  }
  if (!sources_.hid) return ports;
  auto hid = sources_.hid->enumerate();
  if (!hid) {
    logger::warn(kLogTarget, "[inventory] Failed to initialize hidapi", {{"err", hid.error()}});
    return ports;
  }
  for (auto& info : *hid) ports.push_back(hid_port(std::move(info)));
  return ports;
}

bool SystemInventory::held_open(const DiscoveredPort& port) const {
  if (!sources_.left_behind) return false;
  auto call = sources_.left_behind->holding_port(port.name);
  if (!call) return false;
  // Every scan that reaches the port says so: its device is gone, and this is why it stays gone.
  logger::warn(
      kLogTarget, "[inventory] Port is held by a plugin call that does not return; it stays held until Core restarts",
      {{"port", port.name}, {"plugin", call->plugin->id}, {"version", call->plugin->version}, {"hook", call->hook}});
  return true;
}

std::vector<std::unique_ptr<resource::controller::Controller>> SystemInventory::create_controllers(
    const std::vector<DiscoveredPort>& ports, const std::set<std::string>& known_port_keys) const {
  std::vector<std::unique_ptr<resource::controller::Controller>> created;
  plugin::controller::runtime::ControllerRuntimeServices services;
  services.hid = sources_.hid;
  services.push_system_info = sources_.push_system_info;
  services.left_behind = sources_.left_behind;
  for (const auto& port : ports) {
    if (known_port_keys.contains(port.port_key())) continue;
    if (held_open(port)) continue;
    std::unique_ptr<resource::controller::Controller> controller;
    for (const auto& driver : sources_.drivers) {
      auto outcome = driver.create(port);
      if (auto* made = std::get_if<0>(&outcome)) {
        controller = std::move(*made);
        break;
      }
      if (auto* failed = std::get_if<common::Error>(&outcome)) {
        logger::debug(kLogTarget, "[inventory] Driver failed to create controller",
                      {{"driver", driver.name}, {"port", port.name}, {"err", failed->message}});
      }
    }
    if (!controller) {
      auto plugins = sources_.plugins();
      controller =
          plugin::controller::runtime::create_controller_from_plugins(*plugins, sources_.is_enabled, port, services);
    }
    if (controller) {
      created.push_back(std::move(controller));
    } else if (sources_.telemetry) {
      sources_.telemetry->report_unknown_device(port, "no_matching_controller");
    }
  }
  return created;
}

ControllerDriver drgb_hid_driver(std::shared_ptr<resource::controller::HidApi> hid,
                                 std::shared_ptr<common::Clock> clock) {
  namespace drgb = resource::controller::drgb_hid;
  return ControllerDriver{
      std::string(drgb::kDriverName), std::string(drgb::kDriverDescription),
      [hid = std::move(hid), clock = std::move(clock)](const DiscoveredPort& port) -> DriverOutcome {
        auto opened = drgb::DrgbHidController::open(port, *hid, clock);
        if (!opened) return std::move(opened).take_error();
        if (!*opened) return NotMine{};
        return std::move(*opened);
      }};
}

std::shared_ptr<SystemInventory> make_system_inventory(std::shared_ptr<telemetry::Telemetry> telemetry,
                                                       std::shared_ptr<common::LeftBehindThreads> left_behind) {
  InventorySources sources;
  sources.left_behind = std::move(left_behind);
  sources.hid = resource::controller::system_hid_api();
  sources.drivers.push_back(drgb_hid_driver(sources.hid, std::make_shared<common::SteadyClock>()));
  sources.telemetry = std::move(telemetry);
  sources.push_system_info = &resource::system_info::to_lua_table;
  return std::make_shared<SystemInventory>(std::move(sources));
}

}  // namespace manager::inventory
