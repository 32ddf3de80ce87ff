// The real core executable with effect plugins in its plugin store and in the built-in folder beside
// it: the effect list clients get and the log lines of plugins that cannot load. Each test runs in a
// private network namespace (see netns.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/core_process.h"
#include "blackbox/headless_core_test.h"
#include "runtime/control.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace blackbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class EffectsBlackboxTest : public HeadlessCoreTest {
 protected:
  // A store plugin folder with its manifest, entry script and locale files.
  void add_plugin(const std::string& folder, const json& manifest, const json& locales = json::object()) {
    const fs::path dir = config_dir() / "plugins" / folder;
    fs::create_directories(dir);
    test_support::write_file(dir / "manifest.json", manifest.dump());
    test_support::write_file(dir / "init.lua", "return {}\n");
    for (const auto& [code, table] : locales.items()) {
      fs::create_directories(dir / "locales");
      test_support::write_file(dir / "locales" / (code + ".json"), table.dump());
    }
  }

  static json effect_manifest(const std::string& id, json fields = json::object()) {
    json manifest = {{"id", id},         {"version", "1.0.0"}, {"name", id},         {"publisher", "Acme"},
                     {"type", "effect"}, {"language", "lua"},  {"entry", "init.lua"}};
    manifest.update(fields);
    return manifest;
  }

  // The result of one request, skipping the events that arrive in between.
  // get_effects without the effects shipped beside the core executable (ids "core.*").
  static json store_effects(const json& effects) {
    json out = json::array();
    for (const auto& effect : effects) {
      if (!effect.value("id", "").starts_with("core.")) out.push_back(effect);
    }
    return out;
  }

  // Starts core, waits for its plugins to load and returns the connected client.
  std::unique_ptr<CoreProcess> start_core(test_support::WsClient& client) {
    auto core = std::make_unique<CoreProcess>(
        std::vector<std::string>{"--config-dir", config_dir().string(), "--log-dir", log_dir().string()});
    auto line = core->read_stdout_line();
    EXPECT_TRUE(line) << core->stderr_text();
    if (!line) return core;
    auto port = parse_port_line(*line);
    EXPECT_TRUE(port);
    if (!port || !client.connect(*port)) {
      ADD_FAILURE() << "cannot connect";
      return core;
    }
    EXPECT_TRUE(
        test_support::eventually([&] { return call(client, "get_startup_status")["plugins"]["state"] == "complete"; },
                                 test_support::kHangGuard, 50ms))
        << "the plugins did not load";
    return core;
  }
};

TEST_F(EffectsBlackboxTest, GetEffectsResolvesLocalesAndLeavesOutDisabledEffectsAndTurnOff) {
  add_plugin(
      "aurora",
      effect_manifest("vendor.aurora",
                      {{"name", "effect.name"},
                       {"description", "effect.description"},
                       {"category", "Ambient"},
                       {"icon", "aurora.svg"},
                       {"permissions", {"screen:capture"}},
                       {"params",
                        {{{"key", "speed"}, {"label", "param.speed"}, {"min", 1}, {"max", 10}, {"default", 4}},
                         {{"key", "mode"},
                          {"label", "Mode"},
                          {"type", "select"},
                          {"default", 9},
                          {"options", {{{"label", "option.calm"}, {"value", 1}}, {{"label", "Wild"}, {"value", 2}}}},
                          {"dependency", {{"behavior", "hide"}}}}}}}),
      {{"en", {{"effect", {{"name", "Aurora"}, {"description", "Northern lights"}}}, {"param.speed", "Speed"}}},
       {"de", {{"effect.name", "Polarlicht"}, {"option", {{"calm", "Ruhig"}}}}}});
  add_plugin("hidden", effect_manifest("vendor.hidden"));
  add_plugin("turnoff", effect_manifest("turn_off"));
  test_support::write_file(config_dir() / "plugins.json", R"({"effectPlugins":{"vendor.hidden":false}})");

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_FALSE(::testing::Test::HasFailure());

  const json expected = json::array({{
      {"id", "vendor.aurora"},
      {"name", {{"raw", "effect.name"}, {"byLocale", {{"de", "Polarlicht"}, {"en", "Aurora"}}}}},
      {"description", {{"raw", "effect.description"}, {"byLocale", {{"en", "Northern lights"}}}}},
      {"group", {{"raw", "Ambient"}}},
      {"icon", "aurora.svg"},
      {"permissions", {"screen:capture"}},
      {"params",
       {{{"type", "slider"},
         {"key", "speed"},
         {"label", {{"raw", "param.speed"}, {"byLocale", {{"en", "Speed"}}}}},
         {"min", 1.0},
         {"max", 10.0},
         {"step", 1.0},
         {"default", 4.0}},
        {{"type", "select"},
         {"key", "mode"},
         {"label", {{"raw", "Mode"}}},
         {"default", 1.0},
         {"options",
          {{{"label", {{"raw", "option.calm"}, {"byLocale", {{"de", "Ruhig"}}}}}, {"value", 1.0}},
           {{"label", {{"raw", "Wild"}}}, {"value", 2.0}}}},
         {"dependency", {{"behavior", "hide"}}}}}},
  }});
  EXPECT_EQ(store_effects(call(client, "get_effects")), expected);

  client.close();
  auto reply = runtime::control::send_request(runtime::control::ControlCommand::Shutdown, test_support::kHangGuard);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
}

TEST_F(EffectsBlackboxTest, EffectPluginsWithBadManifestsAreLoggedAndLeftOut) {
  add_plugin("bad-kind",
             effect_manifest("vendor.bad-kind", {{"params", {{{"key", "k"}, {"label", "L"}, {"kind", "wheel"}}}}}));
  add_plugin("bad-json", effect_manifest("vendor.bad-json", {{"params", {{"key", "k"}}}}));
  add_plugin("good", effect_manifest("vendor.good"));

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto effects = store_effects(call(client, "get_effects"));
  ASSERT_EQ(effects.size(), 1u) << effects.dump();
  EXPECT_EQ(effects[0]["id"], "vendor.good");
  client.close();
  auto reply = runtime::control::send_request(runtime::control::ControlCommand::Shutdown, test_support::kHangGuard);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();

  // Folders in the store under their own names go through the import at start-up, which refuses
  // a plugin that would not load with its reason and leaves its folder waiting in the import folder.
  std::map<std::string, std::string> errors;  // plugin id -> logged error
  for (const auto& record : log()) {
    if (record.value("message", "") != "[plugins] Failed to import plugin on startup") continue;
    const json fields = record.value("kv", json::object());
    errors[fields.value("id", "")] = fields.value("err", "");
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors["vendor.bad-kind"], "Plugin 'vendor.bad-kind' would not load: Unsupported param kind 'wheel'");
  EXPECT_TRUE(
      errors["vendor.bad-json"].starts_with("Plugin 'vendor.bad-json' would not load: Invalid manifest JSON: invalid "
                                            "type: map, expected a sequence at line 1"))
      << errors["vendor.bad-json"];
  for (const char* folder : {"bad-kind", "bad-json"}) {
    EXPECT_TRUE(fs::exists(config_dir() / "import" / "plugin" / folder / "manifest.json")) << folder;
  }
}

TEST_F(EffectsBlackboxTest, ListsTheEffectsShippedBesideTheExecutable) {
  // No store plugins: whatever get_effects lists comes from the built-in folder.
  ASSERT_TRUE(fs::is_directory(fs::path(CORE_EXECUTABLE).parent_path() / "plugins"));
  test_support::WsClient client;
  auto core = start_core(client);
  std::vector<std::string> ids;
  for (const auto& effect : call(client, "get_effects")) ids.push_back(effect.value("id", ""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"core.audio_spectrum", "core.breathing", "core.rainbow_wave",
                                           "core.screen_ambient", "core.solid_color"}));

  client.close();
  auto reply = runtime::control::send_request(runtime::control::ControlCommand::Shutdown, test_support::kHangGuard);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
  for (const auto& record : read_log((log_dir() / "core.log").string())) {
    EXPECT_NE(record.value("message", ""), "[plugins] Failed to load effect plugin") << record.dump();
  }
}

TEST_F(EffectsBlackboxTest, AFolderDroppedInTheImportFolderIsInstalledAtStartUp) {
  const fs::path drop = config_dir() / "import" / "plugin" / "dropped";
  fs::create_directories(drop);
  test_support::write_file(drop / "manifest.json", effect_manifest("vendor.dropped").dump());
  test_support::write_file(drop / "init.lua", "return {}\n");

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The first 16 hex digits of the SHA-256 of "vendor.dropped".
  const fs::path installed = config_dir() / "plugins" / "ff8c4586c5b58f65";
  EXPECT_TRUE(fs::is_regular_file(installed / "manifest.json"));
  EXPECT_TRUE(fs::is_empty(config_dir() / "import" / "plugin"));
  json listed;
  const json plugins = call(client, "get_plugins");
  for (const auto& effect : plugins["effects"]) {
    if (effect.value("id", "") == "vendor.dropped") listed = effect;
  }
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed["installSource"], "import");
  EXPECT_EQ(listed["builtIn"], false);
  EXPECT_EQ(listed["pluginDir"], installed.string());
}

// A user copy that overrides a shipped effect: deleting it brings the shipped one back as it was
// before the override, enabled and listed.
TEST_F(EffectsBlackboxTest, DeletingAnOverrideOfAShippedEffectBringsTheShippedOneBack) {
  const fs::path drop = config_dir() / "import" / "plugin" / "mine";
  fs::create_directories(drop);
  test_support::write_file(drop / "manifest.json", effect_manifest("core.solid_color", {{"name", "Mine"}}).dump());
  test_support::write_file(drop / "init.lua", "return {}\n");

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto solid = [&] {
    const json plugins = call(client, "get_plugins");
    for (const auto& effect : plugins["effects"]) {
      if (effect.value("id", "") == "core.solid_color") return effect;
    }
    return json();
  };
  ASSERT_EQ(solid().value("builtIn", true), false);

  EXPECT_EQ(call(client, "delete_plugin", {{"pluginId", "core.solid_color"}}), nullptr);
  const json shipped = solid();
  EXPECT_EQ(shipped.value("builtIn", false), true) << shipped.dump();
  EXPECT_EQ(shipped.value("enabled", false), true) << shipped.dump();
  bool listed = false;
  for (const auto& effect : call(client, "get_effects")) listed |= effect.value("id", "") == "core.solid_color";
  EXPECT_TRUE(listed);

  client.close();
  auto reply = runtime::control::send_request(runtime::control::ControlCommand::Shutdown, test_support::kHangGuard);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
}

}  // namespace
}  // namespace blackbox

namespace blackbox {
namespace {

// An extension in the store: started with Core, its page message answered through the client.
TEST_F(EffectsBlackboxTest, AnExtensionAnswersItsPageMessagesAndNotifies) {
  json manifest = effect_manifest("vendor.echo", {{"type", "extension"}});
  add_plugin("echo", manifest);
  test_support::write_file(config_dir() / "plugins" / "echo" / "init.lua", R"(return {
    on_page_message = function(v)
      ext.notify("Echo", v.text, "warning")
      ext.page_emit({echo = v.text})
    end,
  })");

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_TRUE(
      test_support::eventually([&] { return call(client, "get_startup_status")["extensions"]["state"] == "complete"; },
                               test_support::kHangGuard, 50ms))
      << "the extensions did not start";

  ASSERT_TRUE(client.send_text(json{{"jsonrpc", "2.0"},
                                    {"id", 7},
                                    {"method", "ext_page_send"},
                                    {"params", {{"extId", "vendor.echo"}, {"data", {{"text", "hi"}}}}}}
                                   .dump()));
  json reply;
  std::vector<json> events;
  while (events.size() < 2) {
    auto text = client.read_text();
    ASSERT_TRUE(text) << "missing events; got " << events.size();
    auto message = json::parse(*text);
    if (message.value("id", 0) == 7) reply = message;
    if (message.value("method", "") != "event") continue;
    const auto& name = message["params"]["event"];
    if (name == "notification" || name == "ext-page-message:vendor.echo") events.push_back(message["params"]);
  }
  EXPECT_EQ(reply["result"], nullptr);
  EXPECT_EQ(events[0],
            (json{{"event", "notification"},
                  {"data", {{"type", "oneshot"}, {"title", "Echo"}, {"description", "hi"}, {"level", "warning"}}}}));
  EXPECT_EQ(events[1], (json{{"event", "ext-page-message:vendor.echo"}, {"data", {{"echo", "hi"}}}}));
}

}  // namespace
}  // namespace blackbox
