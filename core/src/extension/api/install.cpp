// The assembly of the `ext` table, the permission tests and the system-state functions.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "extension/api/api.h"
#include "extension/api/args.h"
#include "extension/api/http_client.h"
#include "extension/api/process.h"
#include "extension/api/tcp.h"
#include "plugin/core/lua/convert.h"
#include "plugin/core/lua/state.h"

namespace plugin::extension::api {

namespace lua = plugin::core::lua;

namespace {

bool has_any(const std::vector<std::string>& permissions, std::initializer_list<std::string_view> wanted) {
  return std::any_of(permissions.begin(), permissions.end(), [&](const std::string& p) {
    return std::find(wanted.begin(), wanted.end(), std::string_view(p)) != wanted.end();
  });
}

struct StateTopic {
  std::string_view id;
  std::string_view permission;
};
constexpr std::array<StateTopic, 2> kStateTopics = {
    {{"process", "system:process"}, {"window_focus", "system:window-focus"}}};

}  // namespace

bool has_permission(const std::vector<std::string>& permissions, std::string_view wanted) {
  return has_any(permissions, {wanted});
}
bool has_tcp_permission(const std::vector<std::string>& p) { return has_any(p, {"network", "network:tcp"}); }
bool has_http_permission(const std::vector<std::string>& p) { return has_any(p, {"network", "network:http"}); }
bool has_any_network_permission(const std::vector<std::string>& p) {
  return has_any(p, {"network", "network:http", "network:tcp"});
}
bool has_process_permission(const std::vector<std::string>& p) { return has_any(p, {"process"}); }
bool has_hid_permission(const std::vector<std::string>& p) { return has_any(p, {"hardware:hid"}); }
bool has_media_session_permission(const std::vector<std::string>& p) { return has_any(p, {"media:session"}); }

void register_system_state_api(lua_State* L, const registry::ExtensionPluginEntry& entry, const ContextPtr& context) {
  auto permissions = std::make_shared<const std::vector<std::string>>(entry.info.permissions);
  lua::push_host_function(L, [permissions](lua_State* L) -> int {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& topic : kStateTopics) {
      if (!has_permission(*permissions, topic.permission)) continue;
      list.push_back({{"id", topic.id}, {"permission", topic.permission}, {"supported", true}});
    }
    lua::json_to_lua(L, list);
    return 1;
  });
  lua_setfield(L, -2, "list_system_state_topics");
  lua::push_host_function(L, [permissions, source = context->system.state](lua_State* L) -> int {
    std::string id = args::check_text(L, 1);
    auto topic = std::find_if(kStateTopics.begin(), kStateTopics.end(), [&](const auto& t) { return t.id == id; });
    if (topic == kStateTopics.end()) args::raise_text(L, fmt::format("unknown system state topic '{}'", id));
    if (!has_permission(*permissions, topic->permission)) {
      args::raise_text(L, fmt::format("missing permission '{}' for system state topic '{}'", topic->permission, id));
    }
    auto state = source ? source->snapshot(id) : common::Result<nlohmann::json>(common::fail("unavailable"));
    if (!state) args::raise_text(L, fmt::format("failed to serialize system state topic '{}'", id));
    lua::json_to_lua(L, *state);
    return 1;
  });
  lua_setfield(L, -2, "get_system_state");
}

void ExtensionApiHandles::release() const {
  if (processes) processes->kill_all();
  if (tcp) tcp->close_all();
  if (http) http->close_all();
}

common::Result<ExtensionApiHandles> install_extension_api(lua_State* L, const registry::ExtensionPluginEntry& entry,
                                                          ContextPtr shared) {
  const auto& permissions = entry.info.permissions;
  ExtensionApiHandles handles;
  auto own = std::make_shared<ExtensionApiContext>(*shared);
  if (!own->announcer) own->announcer = std::make_shared<DeviceAnnouncer>(own->devices, own->emitter);
  if (!own->event_budget) own->event_budget = std::make_shared<EventBudget>(own->extension_id, own->emitter);
  handles.announcer = own->announcer;
  const ContextPtr context = std::move(own);
  auto built = lua::protected_call(L, 0, [&](lua_State* L) -> int {
    lua_newtable(L);
    register_base_api(L, entry, context);
    register_notify_api(L, context);
    register_devices_api(L, context);
    register_led_lock_api(L, context);
    register_effects_info_api(L, context);
    if (has_media_session_permission(permissions)) register_media_api(L, context);
    register_system_state_api(L, entry, context);
    register_scope_api(L, context);
    if (has_any_network_permission(permissions)) {
      lua_newtable(L);
      lua_setfield(L, -2, "net");
    }
    if (has_tcp_permission(permissions)) handles.tcp = register_tcp_api(L, context);
    if (has_http_permission(permissions)) handles.http = register_http_api(L, context);
    if (has_process_permission(permissions)) handles.processes = register_process_api(L);
    if (has_hid_permission(permissions)) register_hid_api(L, context);
    lua_setglobal(L, "ext");
    return 0;
  });
  if (!built) return std::move(built).take_error();
  return handles;
}

}  // namespace plugin::extension::api
