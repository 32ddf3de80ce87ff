#pragma once
// The Lua source files of plugins: reading them, naming their chunks, and compiling an entry
// script the same wherever it is run or checked: as an expression ("return " followed by the
// text) when it forms one, otherwise as a block, whose own syntax error is the one reported.
// Precompiled bytes only where the state takes them: forged bytecode escapes the interpreter's
// checks, so only native states do.

#include <filesystem>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "common/result.h"

namespace plugin::core::chunk {

// The whole file as bytes; the error names the path and the system's reason.
common::Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The name Lua gives a chunk read from `path` (an at sign, then the path), which error messages
// and tracebacks show.
std::string chunk_name(const std::filesystem::path& path);

// Pushes the compiled entry script named `name` (or the error message) and gives Lua's load
// status. `binary`: precompiled bytes are taken as they are; otherwise they are refused as
// text-only loading refuses them.
int load_entry(lua_State* L, std::string_view bytes, const char* name, bool binary);

// Whether the entry script at `path` compiles, in a throwaway state that runs none of it;
// `binary` as for load_entry. The error reads as running the script would begin: "syntax error: "
// and the compiler's message, "memory error: ...", or "runtime error: " and why the file cannot be
// read.
common::Status check_entry(const std::filesystem::path& path, bool binary);

}  // namespace plugin::core::chunk
