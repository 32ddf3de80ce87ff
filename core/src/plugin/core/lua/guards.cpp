#include "plugin/core/lua/guards.h"

#include "plugin/core/lua/state.h"

namespace plugin::core::lua {

namespace {

// Registry keys: a table with weak keys from each table with a finalizer to its sentinel, and the
// sentinels' metatable.
const char kAnchorsKey = 0;
const char kSentinelMetatableKey = 0;

// xpcall's own ending, from its protected call or its continuation after a yield.
int finish_xpcall(lua_State* L, int status, lua_KContext extra) {
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(extra);
}

// The message handler around the script's (upvalue 1).
int guarded_handler(lua_State* L) {
  if (raising_from_hook(L)) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int guarded_xpcall(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, &guarded_handler, 1);
  lua_replace(L, 2);
  lua_pushboolean(L, 1);  // the first result on success
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);  // both below the function's arguments
  const int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, &finish_xpcall);
  return finish_xpcall(L, status, 2);
}

// The __gc of a sentinel (a userdata: whether it is armed, and the table as its user value): runs
// the table's __gc on a new coroutine, which unlike the collector's own call runs under the hook.
int run_finalizer(lua_State* L) {
  auto* armed = static_cast<bool*>(lua_touserdata(L, 1));
  if (armed == nullptr || !*armed) return 0;
  *armed = false;
  lua_settop(L, 1);
  lua_getiuservalue(L, 1, 1);  // 2: the table
  // A table the finalizer keeps alive gets a finalizer again from a later setmetatable.
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kAnchorsKey);
  lua_pushvalue(L, 2);
  lua_pushnil(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  if (!lua_getmetatable(L, 2)) return 0;
  lua_pushliteral(L, "__gc");
  if (lua_rawget(L, -2) == LUA_TNIL) return 0;
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, -2);
  lua_pushvalue(L, 2);
  lua_xmove(L, co, 2);
  int results = 0;
  const int status = lua_resume(co, L, 1, &results);
  if (status == LUA_OK || status == LUA_YIELD) return 0;
  // Lua turns an error in a finalizer into a warning and goes on.
  lua_xmove(co, L, 1);
  return lua_error(L);
}

// Gives the table at 1 a sentinel, unless it has one already.
void anchor_finalizer(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kAnchorsKey);
  const int anchors = lua_gettop(L);
  lua_pushvalue(L, 1);
  const bool anchored = lua_rawget(L, anchors) != LUA_TNIL;
  lua_pop(L, 1);
  if (!anchored) {
    auto* armed = static_cast<bool*>(lua_newuserdatauv(L, sizeof(bool), 1));
    *armed = false;
    const int sentinel = lua_gettop(L);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kSentinelMetatableKey);
    lua_setmetatable(L, sentinel);
    lua_pushvalue(L, 1);
    lua_setiuservalue(L, sentinel, 1);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, sentinel);
    lua_rawset(L, anchors);
    // Armed only once anchored: a sentinel lost to a memory error on the way runs nothing.
    *armed = true;
  }
  lua_settop(L, anchors - 1);
}

int guarded_setmetatable(lua_State* L) {
  const int type = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  if (type == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    lua_pushvalue(L, -1);
    if (lua_rawget(L, 2) != LUA_TNIL) {  // 3: the key, 4: the finalizer
      anchor_finalizer(L);
      // Set while the metatable lacks __gc, the table is not one the collector finalizes itself.
      // Nothing in between allocates, so the metatable gets its __gc back.
      lua_pushvalue(L, 3);
      lua_pushnil(L);
      lua_rawset(L, 2);
      lua_pushvalue(L, 2);
      lua_setmetatable(L, 1);
      lua_pushvalue(L, 3);
      lua_pushvalue(L, 4);
      lua_rawset(L, 2);
      lua_settop(L, 1);
      return 1;
    }
    lua_settop(L, 2);
  }
  lua_setmetatable(L, 1);
  return 1;
}

}  // namespace

void install_guards(lua_State* L) {
  luaL_checkstack(L, 4, "install_guards");
  lua_createtable(L, 0, 0);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kAnchorsKey);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, &run_finalizer);
  lua_setfield(L, -2, "__gc");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kSentinelMetatableKey);

  lua_pushcfunction(L, &guarded_xpcall);
  lua_setglobal(L, "xpcall");
  lua_pushcfunction(L, &guarded_setmetatable);
  lua_setglobal(L, "setmetatable");

  if (luaL_getmetatable(L, LUA_FILEHANDLE) == LUA_TTABLE) {
    lua_pushliteral(L, "file");
    lua_setfield(L, -2, "__metatable");
  }
  lua_pop(L, 1);
}

}  // namespace plugin::core::lua
