#include "plugin/controller/runtime/lua_controller.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "branding/brand.h"
#include "common/durations.h"
#include "logger/log.h"
#include "plugin/controller/runtime/device_handle.h"
#include "plugin/core/bootstrap.h"
#include "plugin/core/held.h"
#include "plugin/core/lua/convert.h"
#include "plugin/core/lua/print.h"
#include "plugin/core/lua/state.h"

namespace plugin::controller::runtime {
namespace {

namespace lua = plugin::core::lua;
using manager::inventory::DiscoveredPort;
using resource::controller::ControllerOutput;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = lua::kControllerRuntimeLogTarget;

std::string port_name(const DiscoveredPort& port) { return port.name; }

// The plugin version and the port an instance of it drives.
std::shared_ptr<const ::common::PluginRef> plugin_ref(const registry::ControllerPluginEntry& plugin,
                                                      const DiscoveredPort& port) {
  return std::make_shared<const ::common::PluginRef>(
      ::common::PluginRef{plugin.info.id, plugin.info.version, port_name(port)});
}

bool has_permission(const registry::ControllerPluginEntry& plugin, std::string_view permission) {
  const auto& list = plugin.info.permissions;
  return std::find(list.begin(), list.end(), permission) != list.end();
}

// The path key of a HID path: the hardware prefix without interface or collection when the path
// parses, else the trimmed, lower-cased text.
std::string path_group_key(std::string_view path) {
  if (auto id = manager::HardwareId::parse(path)) return "path:" + id->hid_prefix();
  std::string text(common::trim_unicode(path));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "path:" + text;
}

void push_oem_table(lua_State* L) {
  const auto& brand = branding::brand_config();
  const auto& device = brand.device;
  lua_createtable(L, 0, 3);
  lua::create_string(L, brand.id);
  lua_setfield(L, -2, "id");

  lua_createtable(L, 0, 4);
  lua_createtable(L, static_cast<int>(device.manufacturer_allowlist.size()), 0);
  for (size_t i = 0; i < device.manufacturer_allowlist.size(); ++i) {
    lua::create_string(L, device.manufacturer_allowlist[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "manufacturer_allowlist");
  lua_pushboolean(L, device.qx01_passthrough);
  lua_setfield(L, -2, "qx01_passthrough");
  lua_createtable(L, 0, 2);
  if (device.hid.max_leds) {
    lua_pushinteger(L, *device.hid.max_leds);
    lua_setfield(L, -2, "max_leds");
  }
  if (device.hid.default_leds_per_meter) {
    lua_pushinteger(L, *device.hid.default_leds_per_meter);
    lua_setfield(L, -2, "default_leds_per_meter");
  }
  lua_setfield(L, -2, "hid");
  lua_createtable(L, 0, 3);
  lua_pushboolean(L, device.serial.allow_all_models);
  lua_setfield(L, -2, "allow_all_models");
  if (device.serial.max_leds_default) {
    lua_pushinteger(L, *device.serial.max_leds_default);
    lua_setfield(L, -2, "max_leds_default");
  }
  lua_createtable(L, 0, static_cast<int>(device.serial.model_families.size()));
  for (const auto& [key, family] : device.serial.model_families) {
    lua_createtable(L, 0, 2);
    lua_pushboolean(L, family.allowed);
    lua_setfield(L, -2, "allowed");
    if (family.max_leds) {
      lua_pushinteger(L, *family.max_leds);
      lua_setfield(L, -2, "max_leds");
    }
    lua::create_string(L, key);
    lua_insert(L, -2);
    lua_rawset(L, -3);
  }
  lua_setfield(L, -2, "model_families");
  lua_setfield(L, -2, "serial");
  lua_setfield(L, -2, "device");

  lua_createtable(L, 0, 1);
  lua::create_string(L, brand.cdn.device_image_base_url);
  lua_setfield(L, -2, "device_image_base_url");
  lua_setfield(L, -2, "cdn");
}

ControllerDeviceState initial_state(const registry::ControllerPluginEntry& plugin, const DiscoveredPort& port) {
  const auto& info = plugin.info;
  ControllerDeviceState state;
  state.controller_id = info.id;
  state.controller_name = info.name;
  state.controller_port = port.name;
  state.device_path = port.name;
  // A serial port's name may change when the device is plugged in again; its USB port does not.
  state.location = port.kind == DiscoveredPort::Kind::Serial && port.usb_path
                       ? *port.usb_path
                       : manager::HardwareId::location_of(port.name);
  state.manufacturer = port.manufacturer.value_or("");
  state.description = info.description.value_or(info.name);
  state.interface_number = port.interface();
  if (port.kind == DiscoveredPort::Kind::Serial) {
    state.model = port.product.value_or(info.name);
    state.vendor_id = port.usb_vid;
    state.product_id = port.usb_pid;
  } else {
    state.model = port.product.value_or("");
    state.serial_id = port.serial_number.value_or("");
    state.vendor_id = port.vid;
    state.product_id = port.pid;
  }
  return state;
}

}  // namespace

struct LuaController::Impl {
  std::string plugin_id;
  std::shared_ptr<const ::common::PluginRef> plugin;
  std::string port;
  Clock::duration hook_time_limit = lua::kHookTimeLimit;  // on_tick
  Clock::duration lifecycle_time_limit = kLifecycleTimeLimit;
  std::shared_ptr<::common::LeftBehindThreads> left_behind;
  Clock::duration stuck_grace = ::common::kStuckGrace;
  // While a creation runs bounded: moved on by each call into the script (see bounded).
  std::shared_ptr<::common::GiveUpDeadline> give_up;
  std::shared_ptr<SharedDeviceState> state;
  std::optional<core::bootstrap::PreparedLuaState> prepared;
  // Released before the state closes (declared after it).
  lua::LuaRef module;
  std::optional<Clock::time_point> previous_update;
  // The storage of the bytes a serial tick writes, kept from frame to frame.
  std::vector<uint8_t> tick_buffer;

  lua_State* L() const { return prepared->lua.get(); }

  // Runs `call` (a call into the script giving its status) under the time limit `limit`; a call
  // interrupted at the limit is logged with the hook's name.
  template <class F>
  common::Status bounded(std::string_view hook, Clock::duration limit, F&& call) {
    if (give_up) give_up->extend_to(Clock::now() + limit + stuck_grace);
    ::common::PluginCallScope mark(plugin, hook, limit, stuck_grace);
    common::Status status;
    {
      lua::DeadlineGuard deadline(prepared->lua, limit);
      status = call();
    }
    if (!status && status.error().find(lua::kDeadlineText) != std::string::npos) {
      logger::warn(kLogTarget, "[plugins] Controller plugin hook did not return in time and was stopped",
                   {{"plugin", plugin_id},
                    {"port", port},
                    {"hook", hook},
                    {"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()}});
    }
    return status;
  }

  // Calls the module's hook `name` when it is a function: `call(L)` pushes the arguments, calls
  // it and reads its results (the hook and module are on the stack below).
  template <class F>
  common::Status call_hook(const char* name, Clock::duration limit, F&& call) {
    return bounded(name, limit, [&] {
      return lua::protected_call(L(), 0, [&](lua_State* L) -> int {
        module.push(L);
        if (lua_type(L, -1) != LUA_TTABLE) {
          return luaL_error(L, "error converting Lua %s to table", luaL_typename(L, -1));
        }
        if (lua_getfield(L, -1, name) != LUA_TFUNCTION) return 0;
        call(L);
        return 0;
      });
    });
  }
};

common::Result<HidInterfaceSet> open_hid_interfaces(resource::controller::HidApi& hid, const DiscoveredPort& port) {
  auto devices = hid.enumerate();
  if (!devices) return std::move(devices).take_error();
  auto primary = hid.open_path(port.raw_path);
  if (!primary) return std::move(primary).take_error();
  HidInterfaceSet set;
  set.primary_path = port.name;
  set.primary_interface = port.interface();
  set.primary = std::move(*primary);

  bool by_serial = port.serial_number && !port.serial_number->empty();
  std::string group = by_serial ? "serial:" + *port.serial_number : path_group_key(port.name);
  for (const auto& info : *devices) {
    if (info.vid != port.vid || info.pid != port.pid || info.path == port.name) continue;
    bool belongs = by_serial ? info.serial_number == port.serial_number : path_group_key(info.path) == group;
    if (!belongs) continue;
    auto opened = hid.open_path(info.raw_path);
    if (!opened) continue;
    if (info.interface_number >= 0) {
      set.numbered[info.interface_number] = HidInterfaceSet::Entry{info.path, std::move(*opened)};
    } else {
      set.unnumbered[info.path] = std::move(*opened);
    }
  }
  return set;
}

namespace {

// create_lua_controller and create_lua_controller_on; `give_up`, when given, is moved on by each
// call into the script while the creation runs.
CreateOutcome create_on(const registry::ControllerPluginEntry& plugin, const DiscoveredPort& port,
                        DeviceTransport transport, const ControllerRuntimeServices& services,
                        std::shared_ptr<::common::GiveUpDeadline> give_up);

CreateOutcome create(const registry::ControllerPluginEntry& plugin, const DiscoveredPort& port,
                     const ControllerRuntimeServices& services, std::shared_ptr<::common::GiveUpDeadline> give_up) {
  const auto& match = plugin.match;
  const bool serial = port.kind == DiscoveredPort::Kind::Serial;
  if (match.protocol == MatchProtocol::Serial && serial) {
    auto timeout =
        match.timeout_ms ? ::common::clamp_wait_ms(*match.timeout_ms) : resource::controller::kDefaultSerialTimeout;
    const auto pacing = port.usb_cdc_acm ? resource::controller::SerialPacing::OutputQueue
                                         : resource::controller::SerialPacing::BaudRate;
    auto opened = resource::controller::SerialPort::open(
        port.name, match.baud_rate.value_or(resource::controller::kDefaultBaudRate), timeout, pacing);
    if (!opened) return std::move(opened).take_error();
    return create_on(plugin, port, std::unique_ptr<resource::controller::SerialIo>(std::move(*opened)), services,
                     std::move(give_up));
  }
  if (match.protocol == MatchProtocol::Hid && !serial) {
    if (!services.hid) return common::fail("HID devices are not available");
    auto set = open_hid_interfaces(*services.hid, port);
    if (!set) return std::move(set).take_error();
    return create_on(plugin, port, std::move(*set), services, std::move(give_up));
  }
  return Declined{};
}

CreateOutcome create_on(const registry::ControllerPluginEntry& plugin, const DiscoveredPort& port,
                        DeviceTransport transport, const ControllerRuntimeServices& services,
                        std::shared_ptr<::common::GiveUpDeadline> give_up) {
  const auto& info = plugin.info;
  auto impl = std::make_unique<LuaController::Impl>();
  impl->plugin_id = info.id;
  impl->port = port_name(port);
  impl->plugin = plugin_ref(plugin, port);
  impl->hook_time_limit = services.hook_time_limit;
  impl->lifecycle_time_limit = services.lifecycle_time_limit;
  impl->left_behind = services.left_behind;
  impl->stuck_grace = services.stuck_grace;
  impl->give_up = std::move(give_up);
  impl->state = std::make_shared<SharedDeviceState>(initial_state(plugin, port), std::move(transport));

  core::bootstrap::LuaBootstrapOptions options{info.id, info.dir, "plugins", nullptr};
  auto prepared = core::bootstrap::prepare_lua_state(options);
  if (!prepared) return std::move(prepared).take_error();
  impl->prepared.emplace(std::move(*prepared));
  lua_State* L = impl->L();

  const bool system_info = has_permission(plugin, "system:info");
  auto installed = lua::protected_call(L, 0, [&](lua_State* L) -> int {
    lua::push_plugin_print(L, kLogTarget, info.id);
    lua_setglobal(L, "print");
    lua_createtable(L, 0, 3);
    lua::push_host_log(L, kLogTarget, info.id);
    lua_setfield(L, -2, "log");
    if (system_info) {
      if (services.push_system_info) {
        services.push_system_info(L);
      } else {
        lua_newtable(L);
      }
      lua_setfield(L, -2, "system");
    }
    push_oem_table(L);
    lua_setfield(L, -2, "oem");
    lua_setglobal(L, "host");
    push_device_handle(L, impl->state);
    lua_setglobal(L, "device");
    return 0;
  });
  if (!installed) return std::move(installed).take_error();

  auto loaded = impl->bounded("entry script", impl->lifecycle_time_limit,
                              [&] { return core::bootstrap::load_chunk(L, info.entry_path); });
  if (!loaded) return std::move(loaded).take_error();
  impl->module = lua::LuaRef::pop(L);

  bool accepted = true;
  auto validated = impl->call_hook("on_validate", impl->lifecycle_time_limit, [&](lua_State* L) {
    lua_call(L, 0, 1);
    accepted = lua_toboolean(L, -1) != 0;
  });
  if (!validated) {
    logger::debug(kLogTarget, "[plugins] Controller plugin validate failed",
                  {{"plugin", info.id}, {"port", port_name(port)}, {"err", validated.error()}});
    return Declined{};
  }
  if (!accepted) return Declined{};

  auto initialised = impl->call_hook("on_init", impl->lifecycle_time_limit, [](lua_State* L) { lua_call(L, 0, 0); });
  if (!initialised) return std::move(initialised).take_error();

  {
    auto guard = impl->state->lock();
    if (!guard) return common::fail(std::string(kDeviceMutexPoisoned));
    if ((*guard)->outputs.empty()) return common::fail("Controller plugin did not register any outputs");
  }
  impl->give_up.reset();
  return std::make_unique<LuaController>(std::move(impl));
}

}  // namespace

CreateOutcome create_lua_controller(const registry::ControllerPluginEntry& plugin, const DiscoveredPort& port,
                                    const ControllerRuntimeServices& services) {
  return create(plugin, port, services, nullptr);
}

CreateOutcome create_lua_controller_on(const registry::ControllerPluginEntry& plugin, const DiscoveredPort& port,
                                       DeviceTransport transport, const ControllerRuntimeServices& services) {
  return create_on(plugin, port, std::move(transport), services, nullptr);
}

namespace {

// create_lua_controller on a thread of its own, given up on once one of the calls it makes into
// the script (entry chunk, on_validate, on_init) has run past its limit and the grace, or opening
// the port and preparing the interpreter took as long.
CreateOutcome create_lua_controller_bounded(const registry::ControllerPluginEntry& plugin, const DiscoveredPort& port,
                                            const ControllerRuntimeServices& services) {
  if (!services.left_behind) return create_lua_controller(plugin, port, services);
  struct Slot {
    std::mutex mutex;
    std::optional<CreateOutcome> outcome;
  };
  auto slot = std::make_shared<Slot>();
  auto give_up =
      std::make_shared<::common::GiveUpDeadline>(Clock::now() + services.lifecycle_time_limit + services.stuck_grace);
  const auto run = ::common::run_bounded(
      [slot, plugin, port, services, give_up] {
        auto outcome = create(plugin, port, services, give_up);
        std::lock_guard lock(slot->mutex);
        slot->outcome = std::move(outcome);
      },
      *give_up, *services.left_behind, plugin_ref(plugin, port), "controller creation");
  if (!run.finished) {
    logger::warn(
        kLogTarget,
        "[plugins] Controller plugin did not finish creating its controller in time; its thread is left behind",
        {{"plugin", plugin.info.id}, {"port", port_name(port)}});
    core::report_held_plugin(run.left);
    return common::fail("Controller creation did not finish in time");
  }
  std::lock_guard lock(slot->mutex);
  return std::move(*slot->outcome);
}

}  // namespace

std::unique_ptr<resource::controller::Controller> create_controller_from_plugins(
    const std::vector<registry::ControllerPluginEntry>& plugins,
    const std::function<bool(const std::string& id)>& is_enabled, const DiscoveredPort& port,
    const ControllerRuntimeServices& services) {
  for (const auto& plugin : plugins) {
    if (is_enabled && !is_enabled(plugin.info.id)) continue;
    if (!matches(plugin.match, port)) continue;
    if (services.left_behind && services.left_behind->holds(plugin.info.id, plugin.info.version)) {
      logger::debug(kLogTarget, "[plugins] Controller plugin failed to create controller",
                    {{"plugin", plugin.info.id},
                     {"port", port_name(port)},
                     {"err", core::held_plugin_error(plugin.info.id, plugin.info.version)}});
      continue;
    }
    auto outcome = create_lua_controller_bounded(plugin, port, services);
    if (auto* created = std::get_if<std::unique_ptr<LuaController>>(&outcome)) return std::move(*created);
    if (auto* failed = std::get_if<common::Error>(&outcome)) {
      logger::debug(kLogTarget, "[plugins] Controller plugin failed to create controller",
                    {{"plugin", plugin.info.id}, {"port", port_name(port)}, {"err", failed->message}});
    }
  }
  return nullptr;
}

LuaController::LuaController(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LuaController::~LuaController() {
  auto release = [](Impl& impl) {
    (void)impl.call_hook("on_shutdown", impl.lifecycle_time_limit, [](lua_State* L) { lua_call(L, 0, 0); });
  };
  if (!impl_->left_behind) {
    release(*impl_);
    return;
  }
  const auto limit = impl_->lifecycle_time_limit + impl_->stuck_grace;
  auto left_behind = impl_->left_behind;
  const std::string plugin_id = impl_->plugin_id;
  const std::string port = impl_->port;
  auto plugin = impl_->plugin;
  // The thread owns the interpreter: closing it (finalizers included) and the port is part of the
  // bounded job.
  const auto run = ::common::run_bounded(
      [impl = std::shared_ptr<Impl>(std::move(impl_)), release] {
        // Closing the interpreter runs the script's finalizers, which are calls of the plugin too.
        ::common::PluginCallScope mark(impl->plugin, "on_shutdown", impl->lifecycle_time_limit, impl->stuck_grace);
        release(*impl);
        impl->module = {};
        impl->prepared.reset();
      },
      limit, *left_behind, std::move(plugin), "on_shutdown");
  if (!run.finished) {
    logger::warn(kLogTarget, "[plugins] Controller plugin did not shut down in time; its thread is left behind",
                 {{"plugin", plugin_id}, {"port", port}});
    core::report_held_plugin(run.left);
  }
}

SharedDeviceState& LuaController::state() const { return *impl_->state; }

namespace {

// Each output's colours for on_tick: from the last pair of the frame that names it, cut or padded
// with black to its LED count; an output the frame lacks is black. Kept in place, so a frame of
// unchanged outputs allocates nothing.
void store_frame_colors(ControllerDeviceState& state, const resource::controller::Frame& frame) {
  auto& stored = state.frame_colors;
  std::erase_if(stored, [&](const auto& entry) {
    return std::none_of(state.outputs.begin(), state.outputs.end(),
                        [&](const ControllerOutput& output) { return output.id == entry.first; });
  });
  for (const auto& output : state.outputs) {
    auto it = stored.find(output.id);
    if (it == stored.end()) it = stored.emplace(output.id, resource::controller::Rgb{}).first;
    auto& colors = it->second;
    colors.assign(output.leds_count * 3, 0);
    auto given = std::find_if(frame.rbegin(), frame.rend(), [&](const auto& pair) { return pair.first == output.id; });
    if (given != frame.rend()) {
      std::copy_n(given->second.begin(), std::min(colors.size(), given->second.size()), colors.begin());
    }
  }
}

template <class T, class F>
T read_state(SharedDeviceState& state, T fallback, F read) {
  auto guard = state.lock();
  if (!guard) return fallback;
  return read(**guard);
}

}  // namespace

std::string LuaController::port() const {
  return read_state<std::string>(state(), "unknown", [](auto& s) { return s.controller_port; });
}
std::string LuaController::device_path() const {
  return read_state<std::string>(state(), "unknown", [](auto& s) { return s.device_path; });
}
std::string LuaController::location() const {
  return read_state<std::string>(state(), "unknown", [](auto& s) { return s.location; });
}
void LuaController::assign_device_id(std::string_view device_id) {
  if (auto guard = state().lock()) (*guard)->device_id = std::string(device_id);
}
std::string LuaController::manufacturer() const {
  return read_state<std::string>(state(), "unknown", [](auto& s) { return s.manufacturer; });
}
std::string LuaController::model() const {
  return read_state<std::string>(state(), "unknown", [](auto& s) { return s.model; });
}
std::string LuaController::description() const {
  return read_state<std::string>(state(), "unknown", [](auto& s) { return s.description; });
}
std::string LuaController::serial_id() const {
  return read_state<std::string>(state(), "unknown", [](auto& s) { return s.serial_id; });
}
std::string LuaController::controller_id() const {
  return read_state<std::string>(state(), "core.unknown_controller", [](auto& s) { return s.controller_id; });
}
std::string LuaController::controller_name() const {
  return read_state<std::string>(state(), "Unknown Controller", [](auto& s) { return s.controller_name; });
}
manager::DeviceType LuaController::device_type() const {
  return read_state(state(), manager::DeviceType::Light, [](auto& s) { return s.device_type; });
}
std::optional<std::string> LuaController::image_url() const {
  return read_state<std::optional<std::string>>(state(), std::nullopt, [](auto& s) { return s.image_url; });
}
std::optional<std::string> LuaController::plugin_id() const {
  return read_state<std::optional<std::string>>(state(), std::nullopt,
                                                [](auto& s) { return std::optional<std::string>(s.controller_id); });
}
std::shared_ptr<const ::common::PluginRef> LuaController::driving_plugin() const { return impl_->plugin; }
std::vector<ControllerOutput> LuaController::outputs() const {
  return read_state<std::vector<ControllerOutput>>(state(), {}, [](auto& s) { return s.outputs; });
}

common::Status LuaController::update(const resource::controller::Frame& frame) {
  {
    auto guard = state().lock();
    if (!guard) return common::fail(std::string(kDeviceMutexPoisoned));
    store_frame_colors(**guard, frame);
  }
  {
    auto link = state().lock_transport();
    if (!link) return common::fail(std::string(kDeviceMutexPoisoned));
    // The tick's bytes go into last frame's buffer, which keeps its room.
    if (serial_of(**link) != nullptr) (*link)->tick_output.emplace(std::move(impl_->tick_buffer));
  }
  auto now = Clock::now();
  float elapsed = 0.0F;
  if (impl_->previous_update) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *impl_->previous_update).count();
    elapsed = static_cast<float>(nanos / 1'000'000'000) + static_cast<float>(nanos % 1'000'000'000) / 1e9F;
  }
  impl_->previous_update = now;
  auto ticked = impl_->call_hook("on_tick", impl_->hook_time_limit, [&](lua_State* L) {
    lua_pushnumber(L, elapsed);
    lua_call(L, 1, 0);
  });
  auto link = state().lock_transport();
  if (!link) return ticked ? common::fail(std::string(kDeviceMutexPoisoned)) : ticked;
  // The frame the tick wrote goes out whole; a tick that failed part-way sends none of it.
  common::Status sent = ticked ? (*link)->send_tick_output() : common::Status{};
  if (auto& output = (*link)->tick_output) {
    impl_->tick_buffer = std::move(*output);
    impl_->tick_buffer.clear();
    output.reset();
  }
  return ticked ? sent : ticked;
}

resource::controller::Backlog LuaController::backlog() const {
  auto link = state().lock_transport();
  auto* serial = link ? serial_of(**link) : nullptr;
  return serial ? serial->backlog() : resource::controller::Backlog{};
}

bool LuaController::port_gone() const {
  auto link = state().lock_transport();
  auto* serial = link ? serial_of(**link) : nullptr;
  return serial != nullptr && serial->gone();
}

common::Status LuaController::set_output_led_count(std::string_view output_id, uint64_t leds_count) {
  auto guard = state().lock();
  if (!guard) return common::fail(std::string(kDeviceMutexPoisoned));
  auto& outputs = (*guard)->outputs;
  auto it = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o.id == output_id; });
  if (it == outputs.end()) return common::fail(fmt::format("Output '{}' not found", output_id));
  const auto& caps = it->capabilities;
  if (!caps.editable) return common::fail(fmt::format("Output '{}' does not allow editing LED count", output_id));
  if (leds_count < caps.min_total_leds || leds_count > caps.max_total_leds) {
    return common::fail(
        fmt::format("LED count {} out of range [{}, {}]", leds_count, caps.min_total_leds, caps.max_total_leds));
  }
  if (caps.allowed_total_leds && std::find(caps.allowed_total_leds->begin(), caps.allowed_total_leds->end(),
                                           leds_count) == caps.allowed_total_leds->end()) {
    return common::fail(
        fmt::format("LED count {} is not in allowed set: [{}]", leds_count, fmt::join(*caps.allowed_total_leds, ", ")));
  }
  it->leds_count = leds_count;
  return {};
}

common::Status LuaController::update_output(std::string_view, uint64_t, const std::optional<manager::MatrixMap>&) {
  return common::fail("Controller does not support output updates");
}

}  // namespace plugin::controller::runtime
