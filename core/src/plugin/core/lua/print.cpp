#include "plugin/core/lua/print.h"

#include "logger/log.h"
#include "plugin/core/lua/state.h"
#include "plugin/core/lua/stringify.h"

namespace plugin::core::lua {

namespace {

struct PrefixedPrint {
  std::string head;  // "[<prefix>] [<id>] "
  std::string plugin_id;

  int operator()(lua_State* L) const {
    std::string message = head + stringify_value(L, 1, lua_gettop(L));
    logger::plugin_log(plugin_id, logger::Level::Info, kBootstrapLogTarget, message);
    return 0;
  }
};

struct PluginPrint {
  std::string target;
  std::string plugin_id;

  int operator()(lua_State* L) const {
    std::string text = stringify_value(L, 1, lua_gettop(L));
    logger::plugin_log(plugin_id, logger::Level::Info, target, "[plugins] lua print",
                       {{"plugin", plugin_id}, {"msg", text}});
    return 0;
  }
};

struct HostLog {
  std::string target;
  std::string plugin_id;

  int operator()(lua_State* L) const {
    size_t len = 0;
    const char* raw = luaL_checklstring(L, 1, &len);
    std::string text = utf8_lossy(std::string_view(raw, len));
    logger::plugin_log(plugin_id, logger::Level::Info, target, "[plugins] log", {{"plugin", plugin_id}, {"msg", text}});
    return 0;
  }
};

}  // namespace

void push_prefixed_print(lua_State* L, std::string log_prefix, std::string plugin_id) {
  std::string head = "[" + log_prefix + "] [" + plugin_id + "] ";
  push_host_function(L, PrefixedPrint{std::move(head), std::move(plugin_id)});
}

void push_plugin_print(lua_State* L, std::string_view target, std::string plugin_id) {
  push_host_function(L, PluginPrint{std::string(target), std::move(plugin_id)});
}

void push_host_log(lua_State* L, std::string_view target, std::string plugin_id) {
  push_host_function(L, HostLog{std::string(target), std::move(plugin_id)});
}

}  // namespace plugin::core::lua
