#pragma once
// Controller plugins at run time: the `LuaController` of one device, its creation for one port
// (transport, interpreter, globals, entry script, on_validate, on_init) and the walk over the
// registry that finds the plugin for a port.
//
// Every call into a script is bounded by a time limit: a hook that does not return is interrupted
// and fails, so a faulty plugin never holds its device (or a scan) for good.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <lua.hpp>

#include "common/left_behind.h"
#include "common/result.h"
#include "model/port.h"
#include "plugin/controller/registry.h"
#include "plugin/controller/runtime/device_state.h"
#include "plugin/core/lua/state.h"
#include "resource/controller/controller.h"
#include "resource/controller/hid.h"

namespace plugin::controller::runtime {

// The limit of the calls that run once per device. A board that resets when its port opens
// greets only a second or two later, and the script waits for that greeting in one of them.
inline constexpr std::chrono::seconds kLifecycleTimeLimit{5};

// What creating a controller needs besides the plugin and the port.
struct ControllerRuntimeServices {
  // HID devices; none: HID ports cannot be opened.
  std::shared_ptr<resource::controller::HidApi> hid;
  // Pushes the host system table of `host.system` (plugins with "system:info"); empty: an empty
  // table.
  std::function<void(lua_State*)> push_system_info;
  // How long one on_tick call may run before it is interrupted.
  std::chrono::steady_clock::duration hook_time_limit = core::lua::kHookTimeLimit;
  // The same for each of the entry chunk, on_validate, on_init and on_shutdown.
  std::chrono::steady_clock::duration lifecycle_time_limit = kLifecycleTimeLimit;
  // Where a thread stuck in creating or releasing a controller is counted once it is given up on:
  // a creation once one of its calls into the script has run `stuck_grace` past its limit, a
  // release `stuck_grace` past the limit of on_shutdown. None: both run on the caller's thread,
  // unbounded.
  std::shared_ptr<::common::LeftBehindThreads> left_behind{};
  std::chrono::steady_clock::duration stuck_grace = ::common::kStuckGrace;
};

class LuaController;

// The three outcomes of one creation.
struct Declined {};
using CreateOutcome = std::variant<std::unique_ptr<LuaController>, Declined, common::Error>;

// Opens the port's transport and instantiates the plugin on it.
CreateOutcome create_lua_controller(const registry::ControllerPluginEntry& plugin,
                                    const manager::inventory::DiscoveredPort& port,
                                    const ControllerRuntimeServices& services);
// The same on a transport already open (tests and benchmarks give their own).
CreateOutcome create_lua_controller_on(const registry::ControllerPluginEntry& plugin,
                                       const manager::inventory::DiscoveredPort& port, DeviceTransport transport,
                                       const ControllerRuntimeServices& services);
// Groups the port's sibling interfaces (same ids; same serial number, or without one the same
// path key) and opens them. Fails when the library cannot start or the port cannot be opened.
common::Result<HidInterfaceSet> open_hid_interfaces(resource::controller::HidApi& hid,
                                                    const manager::inventory::DiscoveredPort& port);

// Tries the enabled plugins whose match accepts the port, in registry order; the first created
// controller wins. With `services.left_behind` each creation runs on a thread of its own, and one
// stuck in a call of the plugin is given up (the port is not the plugin's); a plugin version that a
// thread left behind holds is passed over.
std::unique_ptr<resource::controller::Controller> create_controller_from_plugins(
    const std::vector<registry::ControllerPluginEntry>& plugins,
    const std::function<bool(const std::string& id)>& is_enabled, const manager::inventory::DiscoveredPort& port,
    const ControllerRuntimeServices& services);

class LuaController final : public resource::controller::Controller {
 public:
  struct Impl;
  explicit LuaController(std::unique_ptr<Impl> impl);
  // Runs the module's on_shutdown (failures ignored), then releases the interpreter and its share
  // of the device state; with `services.left_behind` on a thread of its own, which is given up
  // when it is stuck in a call of the plugin (a C function, a finalizer).
  ~LuaController() override;

  std::string port() const override;
  std::string device_path() const override;
  // A serial port's USB port when it is on USB; otherwise as every controller.
  std::string location() const override;
  // Kept for the script's device:device_id().
  void assign_device_id(std::string_view device_id) override;
  std::string manufacturer() const override;
  std::string model() const override;
  std::string description() const override;
  std::string serial_id() const override;
  std::string controller_id() const override;
  std::string controller_name() const override;
  manager::DeviceType device_type() const override;
  std::optional<std::string> image_url() const override;
  std::optional<std::string> plugin_id() const override;
  std::shared_ptr<const ::common::PluginRef> driving_plugin() const override;
  std::vector<resource::controller::ControllerOutput> outputs() const override;

  common::Status update(const resource::controller::Frame& frame) override;
  common::Status set_output_led_count(std::string_view output_id, uint64_t leds_count) override;
  common::Status update_output(std::string_view output_id, uint64_t leds_count,
                               const std::optional<manager::MatrixMap>& matrix) override;
  common::Status shutdown() override { return {}; }
  // A serial port's backlog (SerialIo::backlog); none on HID.
  resource::controller::Backlog backlog() const override;
  bool port_gone() const override;

  SharedDeviceState& state() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plugin::controller::runtime
