// The base and notification families: the extension's own description and data folder, sleep,
// logging, its page channel, JSON text, and the notification events.

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/durations.h"
#include "common/json.h"
#include "extension/api/api.h"
#include "extension/api/args.h"
#include "logger/log.h"
#include "plugin/core/lua/convert.h"
#include "plugin/core/lua/state.h"
#include "plugin/core/paths.h"

namespace plugin::extension::api {

namespace lua = plugin::core::lua;

namespace {

nlohmann::json plugin_record(const registry::ExtensionPluginEntry& entry) {
  const auto& info = entry.info;
  nlohmann::json out = {
      {"id", info.id},
      {"name", core::locales::lookup_locale_key(info.name, info.locales).to_json()},
      {"version", info.version},
      {"publisher", info.publisher},
      {"permissions", info.permissions},
      {"type", "extension"},
  };
  if (info.description)
    out["description"] = core::locales::lookup_locale_key(*info.description, info.locales).to_json();
  if (info.repository) out["repository"] = *info.repository;
  if (info.license) out["license"] = *info.license;
  if (entry.page.kind == registry::ExtensionPage::Kind::Url) out["page_url"] = entry.page.location;
  if (entry.page.kind == registry::ExtensionPage::Kind::File) out["page_path"] = entry.page.location;
  return out;
}

void set_function(lua_State* L, const char* name, auto body) {
  lua::push_host_function(L, std::move(body));
  lua_setfield(L, -2, name);
}

void add_log_function(lua_State* L, const char* name, std::string id, logger::Level level) {
  set_function(L, name, [id = std::move(id), level](lua_State* L) -> int {
    std::string text = args::check_text(L, 1);
    if (!logger::passes(level, logger::max_level())) return 0;
    logger::plugin_log(id, level, kBaseLogTarget, fmt::format("[extensions] [{}] {}", id, text));
    return 0;
  });
}

common::Result<nlohmann::json> value_to_json(lua_State* L, int index) { return lua::lua_to_json(L, index); }

}  // namespace

void register_base_api(lua_State* L, const registry::ExtensionPluginEntry& entry, const ContextPtr& context) {
  const std::string& id = context->extension_id;
  if (has_permission(entry.info.permissions, "system:info")) {
    lua::json_to_lua(L, context->system.host ? context->system.host->to_json() : nlohmann::json::object());
    lua_setfield(L, -2, "system");
  }

  auto data_dir = core::plugin_data_dir(context->devices->config_dir(), id);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    logger::warn(kBaseLogTarget, "[extensions] Failed to create plugin data directory",
                 {{"id", id}, {"err", ec.message()}});
  }
  std::string dir_text = data_dir.string();
  for (auto& c : dir_text) {
    if (c == '\\') c = '/';
  }
  lua_pushlstring(L, dir_text.data(), dir_text.size());
  lua_setfield(L, -2, "data_dir");

  lua::json_to_lua(L, plugin_record(entry));
  lua_setfield(L, -2, "plugin");

  set_function(L, "sleep", [signal = context->signal](lua_State* L) -> int {
    if (!signal->sleep_for(common::clamp_wait_ms(args::check_u64(L, 1)))) args::raise_text(L, runtime::kStoppingText);
    return 0;
  });
  add_log_function(L, "trace", id, logger::Level::Trace);
  add_log_function(L, "debug", id, logger::Level::Debug);
  add_log_function(L, "info", id, logger::Level::Info);
  add_log_function(L, "log", id, logger::Level::Info);
  add_log_function(L, "warn", id, logger::Level::Warn);
  add_log_function(L, "error", id, logger::Level::Error);

  set_function(L, "page_emit", [id, budget = context->event_budget](lua_State* L) -> int {
    auto value = value_to_json(L, 1);
    if (!value) args::raise_text(L, value.error());
    budget->emit(fmt::format("ext-page-message:{}", id), *value);
    return 0;
  });
  set_function(L, "json_encode", [](lua_State* L) -> int {
    auto value = value_to_json(L, 1);
    if (!value) args::raise_text(L, value.error());
    std::string text = common::json::dump_compact(*value);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  });
  set_function(L, "json_decode", [](lua_State* L) -> int {
    if (!args::to_text(L, 1)) args::raise_conversion(L, 1, "string", "expected string or number");
    size_t len = 0;
    const char* text = lua_tolstring(L, 1, &len);
    auto value = common::json::parse_nlohmann(std::string_view(text, len));
    if (!value) args::raise_text(L, value.error());
    lua::json_to_lua(L, *value);
    return 1;
  });
}

void register_notify_api(lua_State* L, const ContextPtr& context) {
  set_function(L, "notify", [budget = context->event_budget](lua_State* L) -> int {
    std::string title = args::check_text(L, 1);
    std::string description = args::check_text(L, 2);
    std::string level = args::check_optional_text(L, 3).value_or("info");
    budget->emit("notification",
                 {{"type", "oneshot"}, {"title", title}, {"description", description}, {"level", level}});
    return 0;
  });
  set_function(L, "notify_persistent", [budget = context->event_budget](lua_State* L) -> int {
    std::string id = args::check_text(L, 1);
    std::string title = args::check_text(L, 2);
    std::string description = args::check_text(L, 3);
    budget->emit(
        "notification",
        {{"type", "persistent"}, {"id", id}, {"title", title}, {"description", description}, {"level", "info"}});
    return 0;
  });
  set_function(L, "dismiss_persistent", [budget = context->event_budget](lua_State* L) -> int {
    std::string id = args::check_text(L, 1);
    budget->emit("notification-dismiss", {{"id", id}});
    return 0;
  });
}

}  // namespace plugin::extension::api
