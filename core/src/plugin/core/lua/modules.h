#pragma once
// Lua files and modules of a plugin: reading a chunk from a file, and the `require` searcher that
// finds modules inside the plugin's own folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <lua.hpp>

#include "common/result.h"

namespace plugin::core::lua {

// Precompiled chunks are machine input the virtual machine trusts: a forged one reads and writes
// memory at will. A state marked here loads source text only, through every loader of ours
// (entry script, plugin modules); the safe state also narrows Lua's own loaders to text.
void refuse_binary_chunks(lua_State* L);
// The mode argument of lua_load for the state: "t" once marked, else "bt".
const char* chunk_mode(lua_State* L);

// Reads `path` and pushes its compiled chunk: source text, or the precompiled form where the
// state's chunk_mode allows it, named by chunk::chunk_name, with the global table as environment.
// On failure pushes the error message instead and returns the status (LUA_ERRFILE when the file
// cannot be read, LUA_ERRSYNTAX, LUA_ERRMEM).
int load_lua_file(lua_State* L, const std::filesystem::path& path);

// Lua's package.path searcher with text chunks only, for the safe state: the same search through
// package.searchpath (as it was when this searcher was made) and the same messages.
int text_path_searcher(lua_State* L);
// Pushes text_path_searcher bound to the package table at `package_index`.
void push_text_path_searcher(lua_State* L, int package_index);

struct ModuleFound {
  std::filesystem::path path;
};
struct ModuleNotFound {
  std::string tried;  // "\n\tno file '<path>'" for every path tried, in order
};
struct ModuleError {
  std::string message;
};
using ModuleResolution = std::variant<ModuleFound, ModuleNotFound, ModuleError>;

// Where `require(name)` finds a module inside the plugin folder. The name is trimmed, "." and "\"
// become "/", leading and trailing "/" go; then <name>.lua, <name>/init.lua, lib/<name>.lua and
// lib/<name>/init.lua are tried in that order (regular files only). A name that leaves nothing is
// not found with an empty text; a candidate that is not relative (a drive prefix such as C:)
// ends the search with the path resolver's error.
ModuleResolution resolve_module(const std::filesystem::path& plugin_dir, std::string_view name);

// Inserts the plugin module searcher at position 2 of package.searchers (after the preload
// searcher, before Lua's own path searchers). The error is the interpreter's text.
common::Status install_module_searcher(lua_State* L, const std::filesystem::path& plugin_dir);

}  // namespace plugin::core::lua
