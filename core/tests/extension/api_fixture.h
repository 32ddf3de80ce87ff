#pragma once
// One extension's `ext` table built in a Lua state of the test's own thread, with chunks run
// against it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "extension/api/api.h"
#include "extension/extension_fixture.h"
#include "manager/operations/records.h"
#include "plugin/core/bootstrap.h"
#include "plugin/core/lua/convert.h"

namespace extension_test {

namespace api = plugin::extension::api;
namespace lua = plugin::core::lua;
using nlohmann::json;

// One extension's `ext` table in a state of the test's own thread.
class Script {
 public:
  Script(const plugin::extension::registry::ExtensionPluginEntry& entry, api::ContextPtr context) {
    plugin::core::bootstrap::LuaBootstrapOptions options{entry.info.id, entry.info.dir, "extensions", nullptr};
    auto prepared = plugin::core::bootstrap::prepare_lua_state(options);
    EXPECT_TRUE(prepared.ok());
    prepared_.emplace(std::move(*prepared));
    installed = api::install_extension_api(L(), entry, std::move(context)).ok() ? common::Status{}
                                                                                : common::fail("not installed");
  }
  lua_State* L() { return prepared_->lua.get(); }

  // Runs the chunk; its first result as JSON (null when none), or the error text.
  common::Result<json> run(const std::string& code) {
    json out;
    auto done = lua::protected_call(L(), 0, [&](lua_State* L) -> int {
      if (luaL_loadstring(L, code.c_str()) != LUA_OK) lua_error(L);
      lua_call(L, 0, 1);
      auto value = lua::lua_to_json(L, -1);
      if (!value) luaL_error(L, "%s", value.error().c_str());
      out = std::move(*value);
      return 0;
    });
    if (!done) return std::move(done).take_error();
    return out;
  }
  json eval(const std::string& expression) {
    auto value = run("return " + expression);
    EXPECT_TRUE(value.ok()) << expression << ": " << value.error();
    return value.ok() ? *value : json();
  }
  // The error text of a chunk that must fail.
  std::string error_of(const std::string& code) {
    auto value = run(code);
    EXPECT_FALSE(value.ok()) << code;
    return value.ok() ? std::string() : value.error();
  }
  // The same without the interpreter's "runtime error: " in front: the message the host raised.
  std::string message_of(const std::string& code) {
    constexpr std::string_view kPrefix = "runtime error: ";
    std::string error = error_of(code);
    return error.starts_with(kPrefix) ? error.substr(kPrefix.size()) : error;
  }

  common::Status installed;

 private:
  std::optional<plugin::core::bootstrap::PreparedLuaState> prepared_;
};

class ExtensionApi : public ExtensionTest {
 protected:
  std::unique_ptr<Script> script(const std::string& id, const std::string& permissions = "[]",
                                 api::SystemSources system = {}) {
    add_extension(id, "return {}", permissions);
    load_registry();
    auto context = std::make_shared<const api::ExtensionApiContext>(
        api::ExtensionApiContext{id, frames.first, devices, emitter, devices->led_locks_ptr(), signal, system});
    return std::make_unique<Script>(entry_of(id), std::move(context));
  }
  std::string compact(const json& value) { return common::json::dump_compact(value); }
  json device(const std::string& port) {
    auto record = manager::operations::get_device(*devices, port);
    EXPECT_TRUE(record.ok()) << port;
    return record.ok() ? record->serialize() : json();
  }

  std::pair<plugin::extension::runtime::FrameSender,
            ::common::Receiver<plugin::extension::runtime::ExtensionDeviceFrame>>
      frames = ::common::make_bounded_channel<plugin::extension::runtime::ExtensionDeviceFrame>(0);
  std::shared_ptr<plugin::extension::runtime::RunSignal> signal =
      std::make_shared<plugin::extension::runtime::RunSignal>();
};

}  // namespace extension_test
