#include "plugin/core/lua/file_budget.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "plugin/core/lua/state.h"

namespace plugin::core::lua {

namespace {

// The library's own close functions (one for files, one for pipes), each replaced on the files it
// opens by the counted closer of the same index, which finds it here.
constexpr size_t kClosers = 4;

struct Budget {
  int open = 0;
  std::array<lua_CFunction, kClosers> originals{};
};

// The registry key of the state's budget (a plain userdata, so nothing needs finalizing: the
// files' own finalizers still reach it while the state closes).
const char kBudgetKey = 0;

Budget* budget_of(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kBudgetKey);
  auto* budget = static_cast<Budget*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return budget;
}

// Closes the file at index 1 (as every caller of a stream's close function leaves it) with the
// library's closer, and gives its place back.
template <size_t Index>
int counted_close(lua_State* L) {
  Budget* budget = budget_of(L);
  if (budget->open > 0) --budget->open;
  return budget->originals[Index](L);
}

template <size_t... Index>
constexpr std::array<lua_CFunction, kClosers> counted_closers(std::index_sequence<Index...>) {
  return {&counted_close<Index>...};
}
constexpr auto kCountedClosers = counted_closers(std::make_index_sequence<kClosers>{});

// Counts the file: its close function becomes the counted one.
void count(Budget& budget, luaL_Stream& stream) {
  for (size_t i = 0; i < kClosers; ++i) {
    if (stream.closef == kCountedClosers[i]) return;  // counted already
  }
  for (size_t i = 0; i < kClosers; ++i) {
    if (budget.originals[i] == nullptr) budget.originals[i] = stream.closef;
    if (budget.originals[i] != stream.closef) continue;
    stream.closef = kCountedClosers[i];
    ++budget.open;
    return;
  }
}

// When a wrapped function opens a file.
enum class Opens : lua_Integer { Always, WithName, UnlessNil };

bool opens_now(lua_State* L, Opens opens) {
  switch (opens) {
    case Opens::Always: return true;
    case Opens::WithName: return lua_type(L, 1) == LUA_TSTRING;
    case Opens::UnlessNil: return !lua_isnoneornil(L, 1);
  }
  return true;
}

// Upvalues: the library's function, and when it opens a file (Opens).
int bounded_open(lua_State* L) {
  const auto opens = static_cast<Opens>(lua_tointeger(L, lua_upvalueindex(2)));
  Budget* budget = budget_of(L);
  const bool opening = budget != nullptr && opens_now(L, opens);
  if (opening && budget->open >= kMaxOpenFiles) {
    // Files the script dropped without closing them count until they are collected.
    lua_gc(L, LUA_GCCOLLECT);
    if (budget->open >= kMaxOpenFiles) {
      std::string message = fmt::format("{} (a plugin holds at most {} at once)", std::strerror(EMFILE), kMaxOpenFiles);
      if (lua_type(L, 1) == LUA_TSTRING) message = fmt::format("{}: {}", lua_tostring(L, 1), message);
      // As the library answers a failed open: nil, message and number from io.open, io.tmpfile and
      // io.popen; an error from io.lines, io.input and io.output.
      if (opens != Opens::Always) return luaL_error(L, "%s", message.c_str());
      lua_pushnil(L);
      lua_pushlstring(L, message.data(), message.size());
      lua_pushinteger(L, EMFILE);
      return 3;
    }
  }
  const int arguments = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, arguments, LUA_MULTRET);
  if (opening) {
    for (int i = 1; i <= lua_gettop(L); ++i) {
      auto* stream = static_cast<luaL_Stream*>(luaL_testudata(L, i, LUA_FILEHANDLE));
      if (stream != nullptr && stream->closef != nullptr) count(*budget, *stream);
    }
  }
  return lua_gettop(L);
}

}  // namespace

common::Status bound_open_files(lua_State* L) {
  return protected_call(L, 0, [](lua_State* L) {
    if (lua_getglobal(L, LUA_IOLIBNAME) != LUA_TTABLE) return 0;
    new (lua_newuserdatauv(L, sizeof(Budget), 0)) Budget{};
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kBudgetKey);
    static constexpr std::pair<const char*, Opens> kOpeners[] = {
        {"open", Opens::Always},     {"tmpfile", Opens::Always}, {"popen", Opens::Always},
        {"lines", Opens::UnlessNil}, {"input", Opens::WithName}, {"output", Opens::WithName},
    };
    for (const auto& [name, opens] : kOpeners) {
      if (lua_getfield(L, -1, name) != LUA_TFUNCTION) {
        lua_pop(L, 1);
        continue;
      }
      lua_pushinteger(L, static_cast<lua_Integer>(opens));
      lua_pushcclosure(L, &bounded_open, 2);
      lua_setfield(L, -2, name);
    }
    return 0;
  });
}

}  // namespace plugin::core::lua
