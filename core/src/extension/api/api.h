#pragma once
// The `ext` table of an extension: the context its functions share, the permission tests, the
// installation of the whole table and the registration of each family of functions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "events/event.h"
#include "extension/api/device_announcer.h"
#include "extension/api/event_budget.h"
#include "extension/api/system_sources.h"
#include "extension/runtime/messages.h"
#include "manager/device_manager.h"
#include "manager/lock.h"
#include "model/layout.h"
#include "model/scope.h"
#include "model/screen_region.h"
#include "plugin/extension/registry.h"

namespace plugin::extension::api {

inline constexpr std::string_view kBaseLogTarget = "core_lib::plugin::extension::api::base";
inline constexpr std::string_view kApiLogTarget = "core_lib::plugin::extension::api";

// Shared by every function of one run's table.
struct ExtensionApiContext {
  std::string extension_id;
  runtime::FrameSender frame_sender;  // handed to every device the extension registers
  std::shared_ptr<manager::DeviceManager> devices;
  std::shared_ptr<events::EventEmitter> emitter;
  std::shared_ptr<manager::LedLockStore> led_locks;
  std::shared_ptr<const runtime::RunSignal> signal;  // ends host waits when the run stops
  SystemSources system;
  // Set by install_extension_api for the run: how its device changes are announced, and the
  // budget of the events it sends of its own accord.
  std::shared_ptr<DeviceAnnouncer> announcer = nullptr;
  std::shared_ptr<EventBudget> event_budget = nullptr;
};
using ContextPtr = std::shared_ptr<const ExtensionApiContext>;

class TcpConnectionTable;
class ExtensionProcessTable;
class HttpStreamTable;

// What the run holds beyond the Lua state and must release when it stops: each table present
// only when its permission was granted. The Lua functions share the tables, so `release` leaves
// them empty but usable (a later call sees an unknown handle).
struct ExtensionApiHandles {
  std::shared_ptr<ExtensionProcessTable> processes;
  std::shared_ptr<TcpConnectionTable> tcp;
  std::shared_ptr<HttpStreamTable> http;
  // The run's device announcements, flushed by its thread whenever it goes back to waiting.
  std::shared_ptr<DeviceAnnouncer> announcer;

  // Ends every child process, closes every connection, then closes every stream.
  void release() const;
};

bool has_permission(const std::vector<std::string>& permissions, std::string_view wanted);
bool has_tcp_permission(const std::vector<std::string>& permissions);
bool has_http_permission(const std::vector<std::string>& permissions);
bool has_any_network_permission(const std::vector<std::string>& permissions);
bool has_process_permission(const std::vector<std::string>& permissions);
bool has_hid_permission(const std::vector<std::string>& permissions);
bool has_media_session_permission(const std::vector<std::string>& permissions);

// A change of the device list by the run: through its announcer, or at once without one.
void announce_devices_changed(const ExtensionApiContext& context);

// Builds the global `ext`; on the first failure nothing is stored and the error is returned.
common::Result<ExtensionApiHandles> install_extension_api(lua_State* L, const registry::ExtensionPluginEntry& entry,
                                                          ContextPtr context);

// The families, each adding its functions to the table on top of the stack. They may raise Lua
// errors (memory): call them in protected mode.
void register_base_api(lua_State* L, const registry::ExtensionPluginEntry& entry, const ContextPtr& context);
void register_notify_api(lua_State* L, const ContextPtr& context);
void register_devices_api(lua_State* L, const ContextPtr& context);
void register_led_lock_api(lua_State* L, const ContextPtr& context);
void register_system_state_api(lua_State* L, const registry::ExtensionPluginEntry& entry, const ContextPtr& context);
void register_scope_api(lua_State* L, const ContextPtr& context);
void register_effects_info_api(lua_State* L, const ContextPtr& context);
void register_media_api(lua_State* L, const ContextPtr& context);
// The families behind permissions; each returns the table the run must release.
std::shared_ptr<TcpConnectionTable> register_tcp_api(lua_State* L, const ContextPtr& context);  // on `net`
std::shared_ptr<HttpStreamTable> register_http_api(lua_State* L, const ContextPtr& context);    // on `net`
std::shared_ptr<ExtensionProcessTable> register_process_api(lua_State* L);
// Raises "Failed to initialise HID API: {}" when the HID layer cannot start.
void register_hid_api(lua_State* L, const ContextPtr& context);

// Readers of Lua arguments into the system's records (they raise nothing unless stated).
// Raises "segment_id requires output_id in extension scope" and conversion errors of `port`.
manager::Scope scope_from_lua_table(lua_State* L, int index);
manager::Scope scope_from_lua_values(std::string port, std::optional<std::string> output_id,
                                     std::optional<std::string> segment_id);
common::Result<manager::ScreenRegion> screen_region_from_lua(lua_State* L, int index);
// Nothing for unusable input, and for more than kMaxMatrixCells cells.
std::optional<manager::MatrixMap> matrix_map_from_lua(lua_State* L, int index);
inline constexpr int64_t kMaxMatrixCells = 1'048'576;
struct LedColorEntry {
  uint64_t index = 0;
  manager::Color color;
  bool operator==(const LedColorEntry&) const = default;
};
LedColorEntry led_color_entry_from_lua(lua_State* L, int index);
std::vector<LedColorEntry> led_colors_from_lua(lua_State* L, int index);
std::vector<uint64_t> led_indices_from_lua(lua_State* L, int index);

// The type of a device descriptor's `device_type` name (ASCII case ignored, not trimmed).
manager::DeviceType parse_device_type(std::string_view name);
// LED counts an extension may give an output: registration, set_output_leds_count, update_output.
inline constexpr uint64_t kMaxExtensionOutputLeds = 65'536;
// The `max_total_leds` of an output that names none.
inline constexpr uint64_t kUnboundedLeds = 9'223'372'036'854'775'807ULL;

}  // namespace plugin::extension::api
