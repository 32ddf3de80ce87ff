// The process family of the `ext` table: spawn_process, is_process_alive, kill_process.

#include "extension/api/process.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "extension/api/api.h"
#include "extension/api/args.h"
#include "plugin/core/lua/state.h"

namespace plugin::extension::api {

namespace lua = plugin::core::lua;

common::Result<uint64_t> ExtensionProcessTable::spawn(const std::string& program, const std::vector<std::string>& args,
                                                      const std::optional<std::string>& working_dir) {
  std::lock_guard lock(mutex_);
  platform::SpawnOptions options;
  options.search_path = true;
  if (working_dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*working_dir, ec)) {
      return common::fail(fmt::format("Working directory does not exist: {}", *working_dir));
    }
    options.working_dir = std::filesystem::path(*working_dir);
  }
  auto child = platform::OwnedChild::spawn(program, args, options);
  if (!child) return common::fail(fmt::format("Failed to spawn process '{}': {}", program, child.error()));
  uint64_t handle = next_handle_++;
  children_.emplace(handle, std::move(*child));
  return handle;
}

common::Result<bool> ExtensionProcessTable::is_alive(int64_t handle) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(static_cast<uint64_t>(handle));
  if (it == children_.end()) return common::fail(fmt::format("Invalid process handle {}", handle));
  auto alive = it->second.is_alive();
  if (!alive) return common::fail(fmt::format("Failed to check process status: {}", alive.error()));
  return *alive;
}

common::Status ExtensionProcessTable::kill(int64_t handle) {
  std::lock_guard lock(mutex_);
  auto node = children_.extract(static_cast<uint64_t>(handle));
  if (node.empty()) return common::fail(fmt::format("Invalid process handle {}", handle));
  node.mapped().kill_and_wait();
  return {};
}

void ExtensionProcessTable::kill_all() {
  std::lock_guard lock(mutex_);
  children_.clear();  // each child is ended and reaped as its entry goes
}

namespace {

std::vector<std::string> arguments_from(lua_State* L, int table) {
  std::vector<std::string> out;
  for (lua_Integer i = 1;; ++i) {
    int type = lua_rawgeti(L, table, i);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type == LUA_TSTRING || type == LUA_TNUMBER) out.push_back(args::check_bytes(L, -1));
    lua_pop(L, 1);
  }
  return out;
}

void check_optional_table(lua_State* L, int arg) {
  if (!lua_isnoneornil(L, arg) && !lua_istable(L, arg)) args::raise_conversion(L, arg, "table", "expected table");
}

}  // namespace

std::shared_ptr<ExtensionProcessTable> register_process_api(lua_State* L) {
  auto table = std::make_shared<ExtensionProcessTable>();
  lua::push_host_function(L, [table](lua_State* L) -> int {
    std::string program = args::check_text(L, 1);
    check_optional_table(L, 2);
    check_optional_table(L, 3);
    std::vector<std::string> arguments;
    if (lua_istable(L, 2)) arguments = arguments_from(L, 2);
    std::optional<std::string> working_dir;
    if (lua_istable(L, 3)) {
      // `hidden` asks for no console window; a child here never gets one, so it changes nothing.
      lua_getfield(L, 3, "working_dir");
      int type = lua_type(L, -1);
      if (type == LUA_TSTRING || type == LUA_TNUMBER) working_dir = args::check_bytes(L, -1);
      lua_pop(L, 1);
    }
    auto handle = table->spawn(program, arguments, working_dir);
    if (!handle) args::raise_text(L, handle.error());
    lua_pushinteger(L, static_cast<lua_Integer>(*handle));
    return 1;
  });
  lua_setfield(L, -2, "spawn_process");
  lua::push_host_function(L, [table](lua_State* L) -> int {
    auto alive = table->is_alive(args::check_integer(L, 1));
    if (!alive) args::raise_text(L, alive.error());
    lua_pushboolean(L, *alive ? 1 : 0);
    return 1;
  });
  lua_setfield(L, -2, "is_process_alive");
  lua::push_host_function(L, [table](lua_State* L) -> int {
    if (auto killed = table->kill(args::check_integer(L, 1)); !killed) args::raise_text(L, killed.error());
    return 0;
  });
  lua_setfield(L, -2, "kill_process");
  return table;
}

}  // namespace plugin::extension::api
