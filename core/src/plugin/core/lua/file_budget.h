#pragma once
// The files one plugin's Lua state may hold open at once. Every descriptor a plugin keeps is one
// Core cannot use to accept a client or save a file, and the process has a fixed number of them:
// past its own bound a plugin is refused as when the system runs out ("Too many open files",
// EMFILE), while Core and the other plugins keep theirs.
//
// The io library's functions that open a file (io.open, io.lines and io.input / io.output with a
// file name, io.tmpfile, io.popen where present) are wrapped; a file gives its place back however
// it ends: closed, closed by a to-be-closed variable or at the end of an io.lines loop, or
// collected. When the bound is reached, a full collection runs first, so files dropped without a
// close do not count. The standard streams take no place.

#include <lua.hpp>

#include "common/result.h"

namespace plugin::core::lua {

inline constexpr int kMaxOpenFiles = 256;

// Installs the bound on the io library of `L` (a state without one is left as it is).
common::Status bound_open_files(lua_State* L);

}  // namespace plugin::core::lua
