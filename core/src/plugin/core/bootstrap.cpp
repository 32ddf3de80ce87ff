#include "plugin/core/bootstrap.h"

#include <fmt/format.h>

#include "logger/log.h"
#include "plugin/core/chunk.h"
#include "plugin/core/lua/file_budget.h"
#include "plugin/core/lua/guards.h"
#include "plugin/core/lua/modules.h"
#include "plugin/core/lua/print.h"

namespace plugin::core::bootstrap {

namespace {

int loadlib_disabled(lua_State* L) { return luaL_error(L, "package.loadlib is disabled in safe mode"); }

int c_searcher_disabled(lua_State* L) {
  // require puts the line break and tab in front of each searcher's text itself.
  lua_pushliteral(L, "can't load C modules in safe mode");
  return 1;
}

// Calls the library function in upvalue 1 with its mode argument (at the position in upvalue 2)
// set to "t". The arguments after the mode keep their presence: load and loadfile tell a nil
// environment from none.
int text_mode_call(lua_State* L) {
  const int mode_at = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
  if (lua_gettop(L) < mode_at) lua_settop(L, mode_at);
  lua_pushliteral(L, "t");
  lua_replace(L, mode_at);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

void wrap_text_mode(lua_State* L, const char* name, int mode_at) {
  lua_getglobal(L, name);
  lua_pushinteger(L, mode_at);
  lua_pushcclosure(L, &text_mode_call, 2);
  lua_setglobal(L, name);
}

int dofile_results(lua_State* L, int, lua_KContext) { return lua_gettop(L) - 1; }

// dofile with text chunks only.
int text_dofile(lua_State* L) {
  const char* name = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfilex(L, name, "t") != LUA_OK) return lua_error(L);
  lua_callk(L, 0, LUA_MULTRET, 0, &dofile_results);
  return dofile_results(L, 0, 0);
}

common::Status open_safe_libraries(lua_State* L) {
  return lua::protected_call(L, 0, [](lua_State* L) {
    static constexpr luaL_Reg kLibraries[] = {
        {LUA_GNAME, luaopen_base},        {LUA_LOADLIBNAME, luaopen_package}, {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_TABLIBNAME, luaopen_table},  {LUA_IOLIBNAME, luaopen_io},        {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},    {LUA_UTF8LIBNAME, luaopen_utf8},
    };
    for (const auto& library : kLibraries) {
      luaL_requiref(L, library.name, library.func, 1);
      lua_pop(L, 1);
    }
    // Starting programs and ending the process are not for plugins in the safe state.
    lua_getglobal(L, LUA_OSLIBNAME);
    lua_pushnil(L);
    lua_setfield(L, -2, "execute");
    lua_pushnil(L);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);
    lua_getglobal(L, LUA_IOLIBNAME);
    lua_pushnil(L);
    lua_setfield(L, -2, "popen");
    lua_pop(L, 1);

    // Forged precompiled chunks break the interpreter's memory safety: every loader takes text.
    lua::refuse_binary_chunks(L);
    wrap_text_mode(L, "load", 3);
    wrap_text_mode(L, "loadfile", 2);
    lua_pushcfunction(L, &text_dofile);
    lua_setglobal(L, "dofile");

    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_pushcfunction(L, &loadlib_disabled);
    lua_setfield(L, -2, "loadlib");
    lua_getfield(L, -1, "searchers");
    lua::push_text_path_searcher(L, -2);
    lua_rawseti(L, -2, 2);
    lua_pushcfunction(L, &c_searcher_disabled);
    lua_rawseti(L, -2, 3);
    lua_pushnil(L);
    lua_rawseti(L, -2, 4);
    lua_pop(L, 2);
    lua::install_guards(L);
    return 0;
  });
}

common::Status open_all_libraries(lua_State* L) {
  return lua::protected_call(L, 0, [](lua_State* L) {
    luaL_openlibs(L);
    lua::install_guards(L);
    return 0;
  });
}

}  // namespace

common::Result<PreparedLuaState> prepare_lua_state(const LuaBootstrapOptions& options) {
  std::optional<lua::NativeModuleHandles> native_modules;
  auto created =
      lua::LuaState::create(options.native_manifest != nullptr ? lua::kNativeMemoryLimit : lua::kMemoryLimit);
  if (!created) return std::move(created).take_error();
  lua::LuaState state = std::move(*created);
  lua_State* L = state.get();

  if (options.native_manifest != nullptr) {
    logger::info(kLogTarget, fmt::format("[{}] [{}] Creating Lua VM with native C module support", options.log_prefix,
                                         options.plugin_id));
    if (auto s = open_all_libraries(L); !s) return std::move(s).take_error();
    if (auto s = lua::set_native_cpath(L, options.plugin_dir, *options.native_manifest); !s) {
      return std::move(s).take_error();
    }
    auto handles = lua::load_native_modules(options.plugin_dir, *options.native_manifest);
    if (!handles) return std::move(handles).take_error();
    native_modules = std::move(*handles);
  } else {
    if (auto s = open_safe_libraries(L); !s) return std::move(s).take_error();
  }
  if (auto s = lua::bound_open_files(L); !s) return std::move(s).take_error();

  bool print_created = false;
  auto print = lua::protected_call(L, 0, [&](lua_State* L) {
    lua::push_prefixed_print(L, std::string(options.log_prefix), std::string(options.plugin_id));
    print_created = true;
    lua_setglobal(L, "print");
    return 0;
  });
  if (!print) {
    return common::fail((print_created ? "Failed to register lua print: " : "Failed to install lua print: ") +
                        print.error());
  }

  if (auto s = lua::install_module_searcher(L, options.plugin_dir); !s) return std::move(s).take_error();
  return PreparedLuaState{std::move(state), std::move(native_modules)};
}

common::Status load_chunk(lua_State* L, const std::filesystem::path& path) {
  if (!lua_checkstack(L, 3)) return common::fail("memory error: stack overflow");
  const int top = lua_gettop(L);
  auto bytes = chunk::read_file_bytes(path);
  if (!bytes) return common::fail("runtime error: " + bytes.error());
  const std::string name = chunk::chunk_name(path);

  int status = chunk::load_entry(L, *bytes, name.c_str(), std::string_view(lua::chunk_mode(L)) == "bt");
  if (status == LUA_OK) status = lua_pcall(L, 0, 1, 0);
  if (status != LUA_OK) return common::fail(lua::pop_error_text(L, status));
  if (!lua_istable(L, -1)) {
    std::string text = fmt::format("error converting Lua {} to table", luaL_typename(L, -1));
    lua_settop(L, top);
    return common::fail(std::move(text));
  }
  return {};
}

}  // namespace plugin::core::bootstrap
