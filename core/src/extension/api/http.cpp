// The HTTP family of the `ext` table: `net.http` and the flat `http_*` functions over one stream
// table per run.

#include <cmath>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "extension/api/api.h"
#include "extension/api/args.h"
#include "extension/api/http_client.h"
#include "plugin/core/lua/convert.h"
#include "plugin/core/lua/state.h"

namespace plugin::extension::api {

namespace lua = plugin::core::lua;

namespace {

[[noreturn]] void raise_field_conversion(lua_State* L, int index, std::string_view target, std::string_view detail) {
  args::raise_text(L, fmt::format("error converting Lua {} to {} ({})", luaL_typename(L, index), target, detail));
}

// A byte string field: nothing for nil; numbers in their text form.
std::optional<std::string> bytes_field(lua_State* L, int table, const char* key, bool required) {
  lua_getfield(L, table, key);
  std::optional<std::string> out;
  int type = lua_type(L, -1);
  if (type == LUA_TSTRING) {
    size_t len = 0;
    const char* data = lua_tolstring(L, -1, &len);
    out.emplace(data, len);
  } else if (type == LUA_TNUMBER) {
    out = args::to_text(L, -1);
  } else if (type != LUA_TNIL || required) {
    raise_field_conversion(L, -1, "String", "expected string or number");
  }
  lua_pop(L, 1);
  return out;
}

std::optional<uint64_t> non_negative_field(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  std::optional<uint64_t> out;
  if (!lua_isnil(L, -1)) {
    auto value = args::to_integer(L, -1);
    if (!value) raise_field_conversion(L, -1, "i64", "expected number or string coercible to number");
    if (*value < 0) args::raise_text(L, fmt::format("{} must be >= 0", key));
    out = static_cast<uint64_t>(*value);
  }
  lua_pop(L, 1);
  return out;
}

// The (name, value) pairs of a headers table, in the interpreter's iteration order.
HttpHeaderList headers_from_table(lua_State* L, int table) {
  HttpHeaderList out;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    if (lua_type(L, -2) != LUA_TSTRING) args::raise_text(L, "HTTP headers must use string keys");
    size_t len = 0;
    const char* key_data = lua_tolstring(L, -2, &len);
    std::string name(key_data, len);
    if (!common::valid_utf8(name)) raise_field_conversion(L, -2, "String", "invalid UTF-8");
    std::string value;
    switch (lua_type(L, -1)) {
      case LUA_TSTRING: {
        const char* data = lua_tolstring(L, -1, &len);
        value.assign(data, len);
        if (!common::valid_utf8(value)) raise_field_conversion(L, -1, "String", "invalid UTF-8");
        break;
      }
      case LUA_TNUMBER:
        if (lua_isinteger(L, -1)) {
          value = std::to_string(lua_tointeger(L, -1));
        } else {
          // The shortest text that reads back as the same number: 2.0 gives "2".
          value = fmt::format("{}", lua_tonumber(L, -1));
        }
        break;
      case LUA_TBOOLEAN: value = lua_toboolean(L, -1) ? "true" : "false"; break;
      default: args::raise_text(L, fmt::format("Invalid value for HTTP header '{}'", name));
    }
    out.emplace_back(std::move(name), std::move(value));
    lua_pop(L, 1);
  }
  return out;
}

HttpRequestOptions options_from_table(lua_State* L, int table, uint64_t default_timeout_ms) {
  HttpRequestOptions options;
  if (auto method = bytes_field(L, table, "method", false)) options.method = std::move(*method);
  options.url = *bytes_field(L, table, "url", true);
  lua_getfield(L, table, "follow_redirects");
  options.follow_redirects = lua_isnil(L, -1) || lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  options.timeout_ms = non_negative_field(L, table, "timeout_ms").value_or(default_timeout_ms);
  options.connect_timeout_ms = non_negative_field(L, table, "connect_timeout_ms");
  options.max_response_bytes = non_negative_field(L, table, "max_response_bytes").value_or(kDefaultMaxResponseBytes);
  options.max_redirects = non_negative_field(L, table, "max_redirects");
  if (options.max_response_bytes == 0) args::raise_text(L, "max_response_bytes must be greater than 0");

  lua_getfield(L, table, "headers");
  if (!lua_isnil(L, -1)) {
    if (!lua_istable(L, -1)) raise_field_conversion(L, -1, "table", "expected table");
    options.headers = headers_from_table(L, lua_gettop(L));
  }
  lua_pop(L, 1);

  lua_getfield(L, table, "body");
  if (!lua_isnil(L, -1)) {
    if (lua_type(L, -1) != LUA_TSTRING) raise_field_conversion(L, -1, "string", "expected string");
    size_t len = 0;
    const char* data = lua_tolstring(L, -1, &len);
    options.body.emplace(data, len);
  }
  lua_pop(L, 1);
  lua_getfield(L, table, "json");
  if (!lua_isnil(L, -1)) {
    if (options.body) args::raise_text(L, "HTTP request options cannot include both body and json");
    auto value = lua::lua_to_json(L, -1);
    if (!value) args::raise_text(L, value.error());
    options.body = common::json::dump_compact(*value);
    ensure_content_type(options.headers, "application/json");
  }
  lua_pop(L, 1);
  return options;
}

void push_headers(lua_State* L, const HttpHeaderList& headers) {
  lua_createtable(L, 0, static_cast<int>(headers.size()));
  for (const auto& [name, value] : headers) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, name.c_str());
  }
}

void push_response(lua_State* L, const HttpResponse& response) {
  lua_createtable(L, 0, 5);
  lua_pushboolean(L, response.ok ? 1 : 0);
  lua_setfield(L, -2, "ok");
  lua_pushinteger(L, response.status);
  lua_setfield(L, -2, "status");
  lua_pushlstring(L, response.url.data(), response.url.size());
  lua_setfield(L, -2, "url");
  push_headers(L, response.headers);
  lua_setfield(L, -2, "headers");
  lua_pushlstring(L, response.body.data(), response.body.size());
  lua_setfield(L, -2, "body");
}

void push_event(lua_State* L, const HttpStreamEvent& event) {
  lua_createtable(L, 0, 5);
  auto set_text = [&](const char* key, const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
    lua_setfield(L, -2, key);
  };
  switch (event.kind) {
    case HttpStreamEvent::Kind::Headers:
      set_text("type", "headers");
      lua_pushboolean(L, event.ok ? 1 : 0);
      lua_setfield(L, -2, "ok");
      lua_pushinteger(L, event.status);
      lua_setfield(L, -2, "status");
      set_text("url", event.url);
      push_headers(L, event.headers);
      lua_setfield(L, -2, "headers");
      break;
    case HttpStreamEvent::Kind::Chunk:
      set_text("type", "chunk");
      set_text("data", event.data);
      break;
    case HttpStreamEvent::Kind::Done: set_text("type", "done"); break;
    case HttpStreamEvent::Kind::Error:
      set_text("type", "error");
      set_text("message", event.data);
      break;
  }
}

}  // namespace

std::shared_ptr<HttpStreamTable> register_http_api(lua_State* L, const ContextPtr& context) {
  auto table = std::make_shared<HttpStreamTable>(context->signal);
  const int ext = lua_gettop(L);
  lua_getfield(L, ext, "net");
  if (!lua_istable(L, -1)) args::raise_text(L, "network table must exist when HTTP permissions are granted");
  const int net = lua_gettop(L);
  lua_newtable(L);
  const int http = lua_gettop(L);

  lua::push_host_function(L, [signal = context->signal](lua_State* L) -> int {
    args::check_table(L, 1);
    auto options = options_from_table(L, 1, kDefaultHttpTimeoutMs);
    auto response = perform_request(options, signal.get());
    if (!response) args::raise_text(L, response.error());
    push_response(L, *response);
    return 1;
  });
  lua_pushvalue(L, -1);
  lua_setfield(L, http, "request");
  lua_setfield(L, ext, "http_request");

  lua::push_host_function(L, [table](lua_State* L) -> int {
    args::check_table(L, 1);
    auto handle = table->open(options_from_table(L, 1, kDefaultHttpStreamTimeoutMs));
    if (!handle) args::raise_text(L, handle.error());
    lua_pushinteger(L, static_cast<lua_Integer>(*handle));
    return 1;
  });
  lua_pushvalue(L, -1);
  lua_setfield(L, http, "stream");
  lua_pushvalue(L, -1);
  lua_setfield(L, http, "open");
  lua_setfield(L, ext, "http_open");

  lua::push_host_function(L, [table](lua_State* L) -> int {
    int64_t handle = args::check_integer(L, 1);
    uint64_t timeout = lua_isnoneornil(L, 2) ? 0 : args::check_u64(L, 2);
    auto event = table->read(handle, timeout);
    if (!event) args::raise_text(L, event.error());
    if (!*event) {
      lua_pushnil(L);
    } else {
      push_event(L, **event);
    }
    return 1;
  });
  lua_pushvalue(L, -1);
  lua_setfield(L, http, "read");
  lua_setfield(L, ext, "http_read");

  lua::push_host_function(L, [table](lua_State* L) -> int {
    if (auto closed = table->close(args::check_integer(L, 1)); !closed) args::raise_text(L, closed.error());
    return 0;
  });
  lua_pushvalue(L, -1);
  lua_setfield(L, http, "close");
  lua_setfield(L, ext, "http_close");

  lua_setfield(L, net, "http");
  lua_pop(L, 1);  // net
  return table;
}

}  // namespace plugin::extension::api
