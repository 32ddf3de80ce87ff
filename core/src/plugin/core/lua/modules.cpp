#include "plugin/core/lua/modules.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"
#include "plugin/core/chunk.h"
#include "plugin/core/lua/state.h"
#include "plugin/core/lua/stringify.h"
#include "plugin/core/registry.h"

namespace plugin::core::lua {

namespace {
// The registry key of the text-only mark; scripts never reach the registry (no debug library).
constexpr const char* kTextChunksOnly = "core.text_chunks_only";
}  // namespace

void refuse_binary_chunks(lua_State* L) {
  lua_pushboolean(L, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, kTextChunksOnly);
}

const char* chunk_mode(lua_State* L) {
  const bool text_only = lua_getfield(L, LUA_REGISTRYINDEX, kTextChunksOnly) == LUA_TBOOLEAN && lua_toboolean(L, -1);
  lua_pop(L, 1);
  return text_only ? "t" : "bt";
}

int load_lua_file(lua_State* L, const std::filesystem::path& path) {
  auto bytes = chunk::read_file_bytes(path);
  if (!bytes) {
    lua_pushlstring(L, bytes.error().data(), bytes.error().size());
    return LUA_ERRFILE;
  }
  std::string name = chunk::chunk_name(path);
  return luaL_loadbufferx(L, bytes->data(), bytes->size(), name.c_str(), chunk_mode(L));
}

int text_path_searcher(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "path");
  if (!lua_isstring(L, -1)) return luaL_error(L, "'package.path' must be a string");
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushstring(L, name);
  lua_pushvalue(L, -3);
  lua_call(L, 2, 2);
  if (lua_isnil(L, -2)) return 1;  // not found: the paths tried
  lua_pop(L, 1);
  const char* filename = lua_tostring(L, -1);
  if (luaL_loadfilex(L, filename, "t") != LUA_OK) {
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, filename, lua_tostring(L, -1));
  }
  lua_pushstring(L, filename);
  return 2;
}

void push_text_path_searcher(lua_State* L, int package_index) {
  package_index = lua_absindex(L, package_index);
  lua_pushvalue(L, package_index);
  lua_getfield(L, package_index, "searchpath");
  lua_pushcclosure(L, &text_path_searcher, 2);
}

ModuleResolution resolve_module(const std::filesystem::path& plugin_dir, std::string_view raw_name) {
  std::string name(common::trim_unicode(raw_name));
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '.' || c == '\\'; }, '/');
  size_t begin = name.find_first_not_of('/');
  if (begin == std::string::npos) return ModuleNotFound{};
  name = name.substr(begin, name.find_last_not_of('/') - begin + 1);

  std::vector<std::string> candidates;
  for (std::string candidate :
       {name + ".lua", name + "/init.lua", "lib/" + name + ".lua", "lib/" + name + "/init.lua"}) {
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
      candidates.push_back(std::move(candidate));
    }
  }
  std::string tried;
  for (const auto& candidate : candidates) {
    auto path = registry::resolve_plugin_path(plugin_dir, candidate, "Lua module");
    if (!path) return ModuleError{path.error()};
    std::error_code ec;
    if (std::filesystem::is_regular_file(*path, ec)) return ModuleFound{std::move(*path)};
    tried += fmt::format("\n\tno file '{}'", path->string());
  }
  return ModuleNotFound{std::move(tried)};
}

namespace {

// The searcher as `require` calls it: one loader on success, the tried paths when not found.
struct PluginModuleSearcher {
  std::filesystem::path plugin_dir;

  int operator()(lua_State* L) const {
    size_t len = 0;
    const char* raw = luaL_checklstring(L, 1, &len);
    ModuleResolution result = resolve_module(plugin_dir, utf8_lossy(std::string_view(raw, len)));
    if (auto* found = std::get_if<ModuleFound>(&result)) {
      if (load_lua_file(L, found->path) != LUA_OK) return lua_error(L);
      return 1;
    }
    if (auto* missing = std::get_if<ModuleNotFound>(&result)) {
      // require puts "\n\t" in front of every searcher's text itself, and leaves out a searcher
      // that answers nothing, so the first separator goes (an empty text gives no answer).
      std::string_view tried = missing->tried;
      if (tried.empty()) return 0;
      if (tried.starts_with("\n\t")) tried.remove_prefix(2);
      lua_pushlstring(L, tried.data(), tried.size());
      return 1;
    }
    const std::string& message = std::get<ModuleError>(result).message;
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);
  }
};

}  // namespace

common::Status install_module_searcher(lua_State* L, const std::filesystem::path& plugin_dir) {
  return protected_call(L, 0, [&](lua_State* L) {
    if (lua_getglobal(L, "package") != LUA_TTABLE) return luaL_error(L, "the package library is not open");
    if (lua_getfield(L, -1, "searchers") != LUA_TTABLE) return luaL_error(L, "package.searchers is not a table");
    int searchers = lua_gettop(L);
    auto count = static_cast<lua_Integer>(lua_rawlen(L, searchers));
    for (lua_Integer i = count; i >= 2; --i) {
      lua_rawgeti(L, searchers, i);
      lua_rawseti(L, searchers, i + 1);
    }
    push_host_function(L, PluginModuleSearcher{plugin_dir});
    lua_rawseti(L, searchers, 2);
    return 0;
  });
}

}  // namespace plugin::core::lua
