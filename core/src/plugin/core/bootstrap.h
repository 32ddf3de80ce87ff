#pragma once
// The Lua state of one plugin instance (a controlled device, a running effect, a running
// extension), prepared before the plugin's host API is installed, and the evaluation of its entry
// script.
//
// The safe state (controller and effect plugins, extensions without the "native" permission):
// base, coroutine, table, io, os, string, utf8, math and package; no debug library; no
// os.execute, io.popen or os.exit (programs start only through the "process" permission, and no
// plugin ends Core); package.loadlib raises "package.loadlib is disabled in safe mode"; the C
// searcher answers "can't load C modules in safe mode" and the all-in-one searcher is gone.
// Precompiled chunks are refused everywhere (entry script, load, loadfile, dofile, require):
// "attempt to load a binary chunk", since forged bytecode escapes the interpreter's checks.
// The native state: every standard library untouched, package.cpath led by the plugin's module
// folders, and the manifest's shared objects preloaded.
// Both: the global `print` writes to Core's log, and `require` looks in the plugin folder first.

#include <filesystem>
#include <optional>
#include <string_view>

#include <lua.hpp>

#include "common/result.h"
#include "plugin/core/lua/native.h"
#include "plugin/core/lua/state.h"
#include "plugin/core/manifest.h"

namespace plugin::core::bootstrap {

inline constexpr std::string_view kLogTarget = "core_lib::plugin::core::bootstrap";

struct LuaBootstrapOptions {
  std::string_view plugin_id;        // shown in log lines
  std::filesystem::path plugin_dir;  // module search, package.cpath and preloads are relative to it
  std::string_view log_prefix;       // "plugins" or "extensions"
  const PluginNativeManifest* native_manifest = nullptr;  // set: a native state; null: a safe state
};

struct PreparedLuaState {
  lua::LuaState lua;
  // Present for a native state only. Declared after `lua`, so the preloaded objects are closed
  // before the state is.
  std::optional<lua::NativeModuleHandles> native_modules;
};

// A prepared state, or the error text (nothing of the state survives an error).
common::Result<PreparedLuaState> prepare_lua_state(const LuaBootstrapOptions& options);

// Runs the entry script at `path` once and leaves the table it yields on top of the stack.
// The file is tried first as an expression ("return " + text), then as a block; precompiled
// chunks run as they are in a native state and are refused in a safe one. Errors (the stack is
// then as before): "syntax error: ..." (the block's own), "runtime error: ...", and "error
// converting Lua <type> to table" when the first result is not a table.
common::Status load_chunk(lua_State* L, const std::filesystem::path& path);

}  // namespace plugin::core::bootstrap
