#include "plugin/core/chunk.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "common/files.h"

namespace plugin::core::chunk {

common::Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) return common::fail(fmt::format("cannot open {}: {}", path.string(), common::os_error_text(errno)));
  std::string bytes;
  char buffer[16384];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof(buffer), file.get());
    bytes.append(buffer, n);
    if (n < sizeof(buffer)) break;
  }
  if (std::ferror(file.get())) {
    return common::fail(fmt::format("cannot read {}: {}", path.string(), common::os_error_text(errno)));
  }
  return bytes;
}

std::string chunk_name(const std::filesystem::path& path) { return "@" + path.string(); }

int load_entry(lua_State* L, std::string_view bytes, const char* name, bool binary) {
  if (bytes.starts_with(LUA_SIGNATURE)) {
    return luaL_loadbufferx(L, bytes.data(), bytes.size(), name, binary ? "bt" : "t");
  }
  // As an interactive prompt reads a line: an expression first, then a block. The syntax error
  // reported is the block's own.
  std::string expression = "return ";
  expression.append(bytes);
  if (luaL_loadbufferx(L, expression.data(), expression.size(), name, "t") == LUA_OK) return LUA_OK;
  lua_pop(L, 1);
  return luaL_loadbufferx(L, bytes.data(), bytes.size(), name, "t");
}

common::Status check_entry(const std::filesystem::path& path, bool binary) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return common::fail("runtime error: " + bytes.error());
  std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
  if (!state) return common::fail("memory error: not enough memory");
  lua_State* L = state.get();
  const int status = load_entry(L, *bytes, chunk_name(path).c_str(), binary);
  if (status == LUA_OK) return {};
  const char* message = lua_tostring(L, -1);
  return common::fail(fmt::format("{}{}", status == LUA_ERRMEM ? "memory error: " : "syntax error: ",
                                  message != nullptr ? message : "(error object is not a string)"));
}

}  // namespace plugin::core::chunk
