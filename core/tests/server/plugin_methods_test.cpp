// The plugin-management methods over a real WebSocket, with the server in the test process and
// plugin folders on disk.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/fd.h"
#include "extension/host.h"
#include "manager/store/settings_files.h"
#include "plugin/core/enabled.h"
#include "plugin/core/import.h"
#include "plugin/core/paths.h"
#include "plugin/import_package.h"
#include "plugin/support/plugin_fixture.h"
#include "server/device_rpc_fixture.h"
#include "server/handler/plugin_changes.h"
#include "server/handler/startup.h"
#include "support/blocking_fifo.h"
#include "support/capture_log.h"
#include "support/eventually.h"
#include "support/fake_controller.h"
#include "support/held_pool.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using server_test::DeviceRpcTest;
using test_support::manifest_json;
using test_support::write_plugin;

class PluginRpcTest : public DeviceRpcTest {
 protected:
  void SetUp() override {
    DeviceRpcTest::SetUp();
    paths = plugin::core::PluginPaths::for_config_dir(ctx->config_dir);
    // The registries and maps are the process's; every case starts from an empty store.
    plugin::core::import::reload_plugin_registries(plugin::core::import::plugin_roots(paths, false, std::nullopt));
    plugin::core::enabled::replace_controller_map({});
    plugin::core::enabled::replace_extension_map({});
    plugin::core::enabled::set_effect_enabled_map({});
    ctx->startup->plugins_running();
    ctx->startup->plugins_complete();
    start();
  }

  // Imports a plugin folder through refresh_plugins, as a user dropping it in import/plugin.
  void install_by_refresh(std::string_view id, std::string_view type) {
    write_plugin(paths.import_plugin_dir / std::string(id), id, type);
    EXPECT_EQ(result("refresh_plugins"), nullptr);
  }

  std::string package_session(const std::vector<test_support::ZipEntry>& entries) {
    auto reply = result("import_plugin_package", {{"fileName", "pack.corplugin"},
                                                  {"data", common::base64::encode(test_support::make_zip(entries))}});
    return reply.value("sessionId", "");
  }

  api::dto::EnabledMap effect_file() { return manager::store::load_effect_enabled_ids(ctx->config_dir).value(); }

  plugin::core::PluginPaths paths;
};

struct ErrorCase {
  const char* method;
  const char* params;
  const char* error;  // a trailing "*" matches any rest
};

TEST_F(PluginRpcTest, ErrorsComeInTheirOrder) {
  write_plugin(paths.import_plugin_dir / "t", "x.theme", "theme");
  ASSERT_EQ(result("refresh_plugins"), nullptr);
  const auto theme_session =
      package_session({{"t/manifest.json", manifest_json("x.theme", "theme")}, {"t/init.lua", "return {}"}});
  const std::string not_zip = common::base64::encode("not a zip");
  const ErrorCase cases[] = {
      {"set_effect_plugins_enabled", R"({"pluginIds":null})", "Invalid pluginIds: *"},
      {"set_controller_plugins_enabled", R"({"pluginIds":[1]})", "Invalid pluginIds: *"},
      {"set_extension_plugins_enabled", R"({"pluginIds":"a"})", "Invalid pluginIds: *"},
      {"delete_plugin", R"({"deleteData":true})", "Missing param: pluginId"},
      {"reset_plugin", R"({})", "Missing param: pluginId"},
      {"import_plugin_package", R"({"data":"Zg=="})", "Missing param: fileName"},
      {"import_plugin_package", R"({"fileName":"p"})", "Missing param: data"},
      {"import_plugin_package", R"({"fileName":"p","data":"Zg"})", "Invalid base64 data: *"},
      {"install_plugins", R"({"pluginIds":5})", "Missing param: sessionId"},
      {"install_plugins", R"({"sessionId":"s","pluginIds":5})", "Invalid pluginIds: *"},
      {"install_plugins", R"({"sessionId":"s"})", "Unknown or expired import session: s"},
      {"cancel_plugin_import", R"({})", "Missing param: sessionId"},
      {"open_plugin_data_dir", R"({})", "Missing param: pluginId"},
      {"ext_page_send", R"({"data":1})", "Missing param: extId"},
  };
  for (const auto& c : cases) {
    auto message = error_with_text(c.method, c.params);
    std::string_view expected = c.error;
    if (expected.ends_with('*')) {
      EXPECT_TRUE(message.starts_with(expected.substr(0, expected.size() - 1))) << c.method << " " << message;
    } else {
      EXPECT_EQ(message, expected) << c.method << " " << c.params;
    }
    EXPECT_TRUE(emitted.empty()) << c.method;
  }
  EXPECT_TRUE(error("import_plugin_package", {{"fileName", "p"}, {"data", not_zip}})
                  .starts_with("Invalid .corplugin archive: "));
  EXPECT_EQ(error("install_plugins", {{"sessionId", theme_session}, {"pluginIds", {"x.theme"}}}),
            "Unsupported plugin type 'theme' for 'x.theme'");
  // A refused type leaves the session usable.
  EXPECT_EQ(result("install_plugins", {{"sessionId", theme_session}}), nlohmann::json::array());
}

// A switch to the state a plugin already has changes nothing: plugins.json is not written, and on
// a full disk nothing waits to be saved for it.
TEST_F(PluginRpcTest, ASwitchToTheStateAPluginHasSavesNothing) {
  fs::create_directories(ctx->config_dir / "plugins.json.tmp");
  for (const char* method :
       {"set_effect_plugins_enabled", "set_extension_plugins_enabled", "set_controller_plugins_enabled"}) {
    EXPECT_EQ(result(method, {{"pluginIds", {"p.on"}}, {"enabled", true}}), nullptr) << method;
  }
  EXPECT_TRUE(ctx->devices->pending_saves().pending().empty());
  EXPECT_FALSE(fs::exists(ctx->config_dir / "plugins.json"));
}

// A failed install says in the log which plugins it was for and why.
TEST_F(PluginRpcTest, AFailedInstallIsLoggedWithItsPluginsAndTheReason) {
  test_support::capture_log().take_entries();
  const std::string reason = error("install_plugins", {{"sessionId", "pkg-gone"}, {"pluginIds", {"fx.a", "fx.b"}}});
  EXPECT_EQ(reason, "Unknown or expired import session: pkg-gone");
  std::vector<std::map<std::string, std::string>> logged;
  for (const auto& entry : test_support::capture_log().take_entries()) {
    if (entry.message == "[ws] Plugin install failed") logged.push_back(entry.fields);
  }
  EXPECT_EQ(logged, (std::vector<std::map<std::string, std::string>>{{{"ids", "fx.a, fx.b"}, {"err", reason}}}));
}

TEST_F(PluginRpcTest, BuiltInPluginsCannotBeDeleted) {
  const auto builtin = dir.path() / "builtin";
  write_plugin(builtin / "b", "fx.builtin", "effect");
  plugin::core::import::reload_plugin_registries(plugin::core::import::plugin_roots(paths, false, builtin));
  EXPECT_EQ(error("delete_plugin", {{"pluginId", "fx.builtin"}}),
            "Cannot delete built-in plugin 'fx.builtin'. Use reset_plugin instead.");
  EXPECT_TRUE(emitted.empty());
  EXPECT_TRUE(manager::store::load_effect_enabled_ids(ctx->config_dir)->empty());
}

TEST_F(PluginRpcTest, ChangingMethodsWaitForStartUpPluginLoading) {
  auto startup = std::make_shared<runtime::StartupStatusTracker>([](const std::string&, const nlohmann::json&) {});
  startup->plugins_running();
  ctx->startup = startup;
  for (const char* method :
       {"set_controller_plugins_enabled", "set_effect_plugins_enabled", "set_extension_plugins_enabled",
        "delete_plugin", "reset_plugin", "install_plugins", "refresh_plugins"}) {
    EXPECT_EQ(error(method, {{"pluginId", "a"}, {"sessionId", "s"}}), server::handler::kPluginsNotReady) << method;
  }
  EXPECT_TRUE(result("get_plugins").is_object());
}

TEST_F(PluginRpcTest, RefreshImportsAndListsThePlugin) {
  write_plugin(paths.import_plugin_dir / "drop", "fx.drop", "effect");
  write_plugin(paths.import_plugin_dev_dir / "dev", "ext.dev", "extension");
  EXPECT_EQ(result("refresh_plugins"), nullptr);
  std::vector<std::string> progress;
  for (const auto& name : emitted) {
    if (name == "plugin-import-progress") progress.push_back(name);
  }
  EXPECT_EQ(progress.size(), 6u);
  EXPECT_EQ(emitted.back(), "plugins-changed");
  auto list = result("get_plugins");
  ASSERT_EQ(list["effects"].size(), 1u);
  EXPECT_EQ(list["effects"][0]["id"], "fx.drop");
  EXPECT_EQ(list["effects"][0]["installSource"], "import");
  EXPECT_EQ(list["effects"][0]["reimportsOnRefresh"], false);
  ASSERT_EQ(list["extensions"].size(), 1u);
  EXPECT_EQ(list["extensions"][0]["installSource"], "import-dev");
  EXPECT_EQ(list["extensions"][0]["reimportsOnRefresh"], true);
  EXPECT_TRUE(fs::is_empty(paths.import_plugin_dir));
}

TEST_F(PluginRpcTest, EmptyRefreshSendsNoProgress) {
  EXPECT_EQ(result("refresh_plugins"), nullptr);
  EXPECT_EQ(emitted, std::vector<std::string>{"plugins-changed"});
}

TEST_F(PluginRpcTest, TwoFailingImportsAreListedInTheRefreshError) {
  for (const char* id : {"fx.bad1", "fx.bad2"}) {
    write_plugin(paths.import_plugin_dir / id, id, "effect");
    test_support::write_deep_file(paths.import_plugin_dir / id, 4080);
  }
  auto message = error("refresh_plugins", nlohmann::json::object());
  ASSERT_TRUE(message.starts_with("Plugin refresh completed with errors:\n")) << message;
  auto lines = message.substr(message.find('\n') + 1);
  auto split = lines.find('\n');
  ASSERT_NE(split, std::string::npos);
  for (auto line : {lines.substr(0, split), lines.substr(split + 1)}) {
    EXPECT_TRUE(line.starts_with("fx.bad1: Failed to copy plugin files: ") ||
                line.starts_with("fx.bad2: Failed to copy plugin files: "))
        << line;
  }
  EXPECT_EQ(emitted.back(), "plugins-changed");
}

// Unpacking a package writes many files, off the I/O threads: while as many clients import as
// Core has I/O threads, another client is answered before either import.
TEST_F(PluginRpcTest, AnotherClientIsAnsweredWhileTwoClientsImport) {
  std::vector<test_support::ZipEntry> entries = {{"big/manifest.json", manifest_json("fx.big", "effect")},
                                                 {"big/init.lua", "return {}"}};
  for (int i = 0; i < 300; ++i) {
    entries.push_back({fmt::format("big/data/{}.txt", i), std::string(2048, static_cast<char>('a' + i % 26))});
  }
  const std::string import =
      nlohmann::json{
          {"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "import_plugin_package"},
          {"params",
           {{"fileName", "big.corplugin"}, {"data", common::base64::encode(test_support::make_zip(entries))}}}}
          .dump();
  // The imports wait in the pool for blocking work until the other client has its answer.
  test_support::HeldPool pool;
  ctx->blocking = pool.executor();
  test_support::WsClient importers[2];
  for (auto& importer : importers) {
    ASSERT_TRUE(importer.connect(ws_port).ok());
    ASSERT_TRUE(importer.read_text().has_value());  // the connection's own "devices-changed"
    ASSERT_TRUE(importer.send_text(import).ok());
  }
  // Lets the server read both imports before the other client asks; the order checked below
  // does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(result("get_plugin_dir"), paths.plugins_dir.string());
  for (auto& importer : importers) {
    EXPECT_FALSE(importer.read_reply(std::chrono::milliseconds(100)).has_value()) << "an import was answered first";
  }

  pool.release();
  for (auto& importer : importers) {
    auto reply = importer.read_reply();
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE((*reply).contains("result")) << *reply;
    EXPECT_EQ((*reply)["result"]["plugins"].size(), 1u) << *reply;
    EXPECT_EQ(result("cancel_plugin_import", {{"sessionId", (*reply)["result"]["sessionId"]}}), nullptr);
    importer.close();
  }
  ctx->blocking.reset();
}

TEST_F(PluginRpcTest, InstallKeepsADisabledPluginDisabledAndEnablesANewOne) {
  install_by_refresh("fx.old", "effect");
  EXPECT_EQ(result("set_effect_plugins_enabled", {{"pluginIds", {"fx.old"}}, {"enabled", false}}), nullptr);
  auto session = package_session({{"old/manifest.json", manifest_json("fx.old", "effect")},
                                  {"old/init.lua", "return {}"},
                                  {"old/v2.txt", "2"},
                                  {"new/manifest.json", manifest_json("fx.new", "effect")},
                                  {"new/init.lua", "return {}"}});
  auto installed = result("install_plugins", {{"sessionId", session}, {"pluginIds", {"fx.old", "fx.new"}}});
  std::vector<std::string> ids = installed.get<std::vector<std::string>>();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"fx.new", "fx.old"}));
  EXPECT_EQ(effect_file(), (api::dto::EnabledMap{{"fx.new", true}, {"fx.old", false}}));
  EXPECT_TRUE(fs::exists(plugin::core::plugin_install_dir(ctx->config_dir, "fx.old") / "v2.txt"));
  auto list = result("get_plugins");
  ASSERT_EQ(list["effects"].size(), 2u);
  for (const auto& effect : list["effects"]) {
    EXPECT_EQ(effect["enabled"], effect["id"] == "fx.new") << effect;
    EXPECT_EQ(effect["installSource"], "package");
  }
  EXPECT_EQ(error("install_plugins", {{"sessionId", session}}), "Unknown or expired import session: " + session);
}

// Whether a file named "init.lua" is opened in a folder that the inotify descriptor watches
// (within the hang guard).
bool entry_script_opened(int watch) {
  const auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
  alignas(inotify_event) char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name) == "init.lua") return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

// A session that newer imports push out, or that is cancelled, while install_plugins checks its
// plugins takes its folder along under the check: the answer is that the session ended, not that
// a plugin folder would not load.
TEST_F(PluginRpcTest, ASessionEndedWhileItsInstallChecksItAnswersAsExpired) {
  // Entry scripts that take a while to compile keep the install in its checks.
  std::string slow = "local t = {}\n";
  for (int i = 0; i < 20000; ++i) slow += "t[#t + 1] = " + std::to_string(i) + "\n";
  auto& store = plugin::import_package::sessions();
  std::vector<std::string> newer;
  auto push_out = [&](const std::string&) {
    for (size_t i = 0; i < plugin::import_package::PackageLimits{}.max_sessions; ++i) {
      auto created = store.create_import_session("newer", test_support::make_zip({{"a.txt", "a"}}));
      ASSERT_TRUE(created.ok()) << created.error();
      newer.push_back(created->session_id);
    }
  };
  auto cancel = [&](const std::string& id) { store.cancel_import_session(id); };
  const std::pair<const char*, std::function<void(const std::string&)>> endings[] = {
      {"pushed out by newer imports", push_out}, {"cancelled", cancel}};
  for (const auto& [name, end_session] : endings) {
    SCOPED_TRACE(name);
    const auto session = package_session({{"a/manifest.json", manifest_json("fx.a", "effect")},
                                          {"a/init.lua", slow},
                                          {"b/manifest.json", manifest_json("fx.b", "effect")},
                                          {"b/init.lua", slow}});
    auto selected = store.session_plugins(session, {"fx.a", "fx.b"});
    ASSERT_TRUE(selected.ok() && selected->size() == 2u);
    common::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_GE(watch.get(), 0);
    for (const auto& plugin : *selected) {
      ASSERT_GE(::inotify_add_watch(watch.get(), plugin.plugin_dir.c_str(), IN_OPEN), 0);
    }
    std::string answer;
    std::thread install([&] {
      answer = error("install_plugins", {{"sessionId", session}, {"pluginIds", {"fx.a", "fx.b"}}});
    });
    // The first entry script is read for its check; the session ends while it compiles.
    EXPECT_TRUE(entry_script_opened(watch.get()));
    end_session(session);
    install.join();
    EXPECT_EQ(answer, "Unknown or expired import session: " + session);
  }
  for (const auto& id : newer) store.cancel_import_session(id);
  EXPECT_TRUE(result("get_plugins")["effects"].empty());
}

// An update that would not load, from a package or an import folder, is refused with its reason
// before the working version is touched: it stays listed with its enabled state.
TEST_F(PluginRpcTest, AnUpdateThatWouldNotLoadLeavesTheWorkingVersion) {
  install_by_refresh("u.b", "effect");
  EXPECT_EQ(result("set_effect_plugins_enabled", {{"pluginIds", {"u.b"}}, {"enabled", false}}), nullptr);
  const std::string broken = manifest_json("u.b", "effect", R"(,"params":[{"key":"k","label":"L","kind":"wheel"}])");
  const std::string reason = "Plugin 'u.b' would not load: Unsupported param kind 'wheel'";
  auto listed = [&] {
    auto effects = result("get_plugins")["effects"];
    return effects.size() == 1 && effects[0]["id"] == "u.b" && effects[0]["enabled"] == false;
  };

  auto session = package_session({{"b/manifest.json", broken}, {"b/init.lua", "return {}"}});
  EXPECT_EQ(error("install_plugins", {{"sessionId", session}, {"pluginIds", {"u.b"}}}), reason);
  EXPECT_TRUE(emitted.empty());
  EXPECT_TRUE(listed());

  test_support::write_plugin_dir(paths.import_plugin_dev_dir / "b", broken);
  EXPECT_EQ(error("refresh_plugins", nlohmann::json::object()),
            "Plugin refresh completed with errors:\nu.b: " + reason);
  EXPECT_TRUE(listed());
  EXPECT_EQ(effect_file(), (api::dto::EnabledMap{{"u.b", false}}));
}

// Taking plugins out of service for a change holds them off live and writes nothing: plugins.json
// keeps the states the user chose, whatever stops the change before it puts them back.
TEST_F(PluginRpcTest, UnloadingHoldsPluginsOffLiveAndLeavesTheirStoredStates) {
  EXPECT_EQ(result("set_effect_plugins_enabled", {{"pluginIds", {"b"}}, {"enabled", false}}), nullptr);
  const auto stored = effect_file();
  auto& effects = plugin::core::enabled::effect_map();
  {
    auto unloaded = server::handler::unload_removed_plugins(*ctx, {{"a", manager::store::PluginKind::Effect},
                                                                   {"a", manager::store::PluginKind::Controller},
                                                                   {"b", manager::store::PluginKind::Effect}});
    EXPECT_EQ(unloaded.previous(),
              (std::vector<server::handler::PluginEnabledEntry>{{"a", true, manager::store::PluginKind::Effect},
                                                                {"b", false, manager::store::PluginKind::Effect}}));
    EXPECT_FALSE(effects.is_enabled("a"));
    EXPECT_TRUE(plugin::core::enabled::controller_map().is_enabled("a"));
    EXPECT_EQ(effects.snapshot(), stored);
    EXPECT_EQ(effect_file(), stored);
    EXPECT_FALSE(fs::exists(ctx->config_dir / "plugins.json.tmp"));
  }
  // A change that ends without putting them back still releases them.
  EXPECT_TRUE(effects.is_enabled("a"));
  EXPECT_FALSE(effects.is_enabled("b"));
  EXPECT_EQ(effect_file(), stored);
}

class PluginSaveRetryTest : public PluginRpcTest {
 protected:
  PluginSaveRetryTest() { save_retry_interval = std::chrono::milliseconds(20); }
};

TEST_F(PluginSaveRetryTest, SwitchesSetWhilePluginsJsonCannotBeWrittenReachItOnceItCan) {
  // A folder where the temporary copy goes refuses every write, as a full disk does.
  fs::create_directories(ctx->config_dir / "plugins.json.tmp");
  EXPECT_EQ(result("set_effect_plugins_enabled", {{"pluginIds", {"fx.a"}}, {"enabled", false}}), nullptr);
  EXPECT_EQ(result("set_extension_plugins_enabled", {{"pluginIds", {"ext.b"}}, {"enabled", false}}), nullptr);
  EXPECT_FALSE(fs::exists(ctx->config_dir / "plugins.json"));
  EXPECT_EQ(result("set_effect_plugins_enabled", {{"pluginIds", {"fx.c"}}, {"enabled", false}}), nullptr);

  fs::remove(ctx->config_dir / "plugins.json.tmp");
  ASSERT_TRUE(test_support::eventually([&] { return ctx->devices->pending_saves().pending().empty(); }));
  EXPECT_EQ(effect_file(), (api::dto::EnabledMap{{"fx.a", false}, {"fx.c", false}}));
  EXPECT_EQ(manager::store::load_extension_enabled_ids(ctx->config_dir).value(),
            (api::dto::EnabledMap{{"ext.b", false}}));
}

// plugins.json and registry.json refusing every write, as on a full disk: a delete and an import
// are made all the same, the import builds on the index the delete left in memory, no plugin is
// switched off by the changes, and both files get the final states once they can be written.
TEST_F(PluginSaveRetryTest, ChangesMadeWhileTheirFilesCannotBeWrittenLandOnceTheyCan) {
  install_by_refresh("ext.a", "extension");
  install_by_refresh("fx.b", "effect");
  EXPECT_EQ(result("set_effect_plugins_enabled", {{"pluginIds", {"fx.b"}}, {"enabled", false}}), nullptr);
  const fs::path blockers[] = {ctx->config_dir / "plugins.json.tmp", paths.plugins_dir / "registry.json.tmp"};
  for (const auto& blocker : blockers) fs::create_directories(blocker);

  EXPECT_EQ(result("delete_plugin", {{"pluginId", "ext.a"}}), nullptr);
  EXPECT_FALSE(fs::exists(plugin::core::plugin_install_dir(ctx->config_dir, "ext.a")));
  install_by_refresh("fx.c", "effect");
  auto plugins = result("get_plugins");
  EXPECT_TRUE(plugins["extensions"].empty()) << plugins.dump();
  std::map<std::string, bool> effects;
  for (const auto& effect : plugins["effects"]) effects[effect.value("id", "")] = effect.value("enabled", false);
  EXPECT_EQ(effects, (std::map<std::string, bool>{{"fx.b", false}, {"fx.c", true}}));

  for (const auto& blocker : blockers) fs::remove(blocker);
  ASSERT_TRUE(test_support::eventually([&] { return ctx->devices->pending_saves().pending().empty(); }));
  EXPECT_EQ(effect_file(), (api::dto::EnabledMap{{"fx.b", false}, {"fx.c", true}}));
  EXPECT_EQ(manager::store::load_extension_enabled_ids(ctx->config_dir).value(),
            (api::dto::EnabledMap{{"ext.a", false}}));
  auto registry = nlohmann::json::parse(test_support::read_file(paths.plugins_dir / "registry.json"));
  std::vector<std::string> indexed;
  for (const auto& [id, entry] : registry["plugins"].items()) indexed.push_back(id);
  EXPECT_EQ(indexed, (std::vector<std::string>{"fx.b", "fx.c"}));
}

TEST_F(PluginRpcTest, DeleteRemovesThePluginAndKeepsItDisabled) {
  install_by_refresh("fx.gone", "effect");
  plugin::core::import::ensure_plugin_dirs(paths);
  test_support::write_file(plugin::core::plugin_data_dir(ctx->config_dir, "fx.gone") / "d.json", "{}");
  EXPECT_EQ(result("delete_plugin", {{"pluginId", "fx.gone"}, {"deleteData", true}}), nullptr);
  EXPECT_FALSE(fs::exists(plugin::core::plugin_install_dir(ctx->config_dir, "fx.gone")));
  EXPECT_FALSE(fs::exists(plugin::core::plugin_data_dir(ctx->config_dir, "fx.gone")));
  EXPECT_EQ(effect_file(), (api::dto::EnabledMap{{"fx.gone", false}}));
  EXPECT_EQ(emitted, std::vector<std::string>{"plugins-changed"});
  EXPECT_TRUE(result("get_plugins")["effects"].empty());
}

// One client lists the plugins while another rebuilds the registries again and again (a delete of
// an id that is not installed rebuilds them all the same). Every list must be whole and right: a
// list read from a registry that a rebuild let go of is freed memory.
TEST_F(PluginRpcTest, ListingWhileAnotherClientRebuildsTheRegistriesSeesWholeLists) {
  const std::vector<std::string> effects = {"fx.a", "fx.b", "fx.c", "fx.d"};
  const std::vector<std::string> controllers = {"c.a", "c.b", "c.c"};
  for (const auto& id : effects) write_plugin(paths.import_plugin_dir / id, id, "effect");
  for (const auto& id : controllers) {
    write_plugin(paths.import_plugin_dir / id, id, "controller", R"(,"match":{"protocol":"hid"})");
  }
  write_plugin(paths.import_plugin_dir / "ext.a", "ext.a", "extension");
  ASSERT_EQ(result("refresh_plugins"), nullptr);
  auto ids_of = [](const nlohmann::json& list) {
    std::vector<std::string> ids;
    for (const auto& entry : list) ids.push_back(entry.value("id", ""));
    std::sort(ids.begin(), ids.end());
    return ids;
  };

  constexpr int kRebuilds = 20;
  std::atomic<bool> rebuilding{true};
  std::atomic<int> reads{0};
  std::vector<std::string> wrong;  // the reader's failures, checked after the join
  const auto started = std::chrono::steady_clock::now();
  std::thread reader([&] {
    test_support::WsClient c;
    if (auto connected = c.connect(ws_port); !connected.ok()) {
      wrong.push_back("connect: " + connected.error());
      return;
    }
    for (int id = 1; rebuilding.load() && wrong.empty(); ++id) {
      nlohmann::json request = {
          {"jsonrpc", "2.0"}, {"id", id}, {"method", "get_plugins"}, {"params", nlohmann::json::object()}};
      if (!c.send_text(request.dump()).ok()) {
        wrong.push_back("send failed");
        break;
      }
      auto reply = c.read_reply();
      if (!reply || !reply->contains("result")) {
        wrong.push_back("no list: " + (reply ? reply->dump() : std::string("nothing")));
        break;
      }
      const auto& list = (*reply)["result"];
      if (ids_of(list["effects"]) != effects || ids_of(list["controllers"]) != controllers ||
          ids_of(list["extensions"]) != std::vector<std::string>{"ext.a"}) {
        wrong.push_back(list.dump());
      }
      ++reads;
    }
    c.close();
  });
  for (int i = 0; i < kRebuilds; ++i) {
    EXPECT_EQ(result("delete_plugin", {{"pluginId", "not.installed"}}), nullptr);
  }
  rebuilding = false;
  reader.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("reads_per_second", std::to_string(reads.load() / seconds));
  RecordProperty("rebuilds_per_second", std::to_string(kRebuilds / seconds));
  EXPECT_TRUE(wrong.empty()) << (wrong.empty() ? std::string() : wrong.front());
  EXPECT_GT(reads.load(), 0);
}

TEST_F(PluginRpcTest, ConcurrentEnableChangesFromSeveralConnectionsAllLand) {
  constexpr int kClients = 6;
  std::vector<std::thread> threads;
  std::atomic<int> replies{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([this, i, &replies] {
      test_support::WsClient c;
      if (!c.connect(ws_port).ok()) return;
      for (int round = 0; round < 5; ++round) {
        nlohmann::json request = {{"jsonrpc", "2.0"},
                                  {"id", round + 1},
                                  {"method", "set_effect_plugins_enabled"},
                                  {"params", {{"pluginIds", {fmt::format("fx.{}.{}", i, round)}}, {"enabled", false}}}};
        if (!c.send_text(request.dump()).ok()) return;
        for (;;) {
          auto text = c.read_text();
          if (!text) return;
          auto frame = nlohmann::json::parse(*text);
          if (frame.contains("id") && frame["id"] == round + 1) {
            if (frame.contains("result")) ++replies;
            break;
          }
        }
      }
      c.close();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(replies.load(), kClients * 5);
  auto saved = effect_file();
  EXPECT_EQ(saved.size(), static_cast<size_t>(kClients * 5));
  for (const auto& [id, enabled] : saved) EXPECT_FALSE(enabled) << id;
}

// An extension stuck in one long call (a read of a named pipe that waits for a writer), with
// blocking methods run off the I/O threads as in Core: a request that stops the extension waits
// until the test releases the pipe.
class StuckExtensionTest : public PluginRpcTest {
 protected:
  void SetUp() override {
    PluginRpcTest::SetUp();
    ctx->blocking = pool.get_executor();
    // The stop gives the thread up only after the hang guard: until the test releases the pipe.
    ctx->extensions = std::make_shared<plugin::extension::ExtensionManager>(
        ctx->devices, ctx->broadcaster, plugin::extension::api::SystemSources{}, test_support::kHangGuard);
    ASSERT_TRUE(fifo.created());
    const auto waiting = dir.path() / "waiting";
    write_plugin(paths.import_plugin_dir / "stuck", "ext.stuck", "extension");
    test_support::write_file(paths.import_plugin_dir / "stuck" / "init.lua",
                             fmt::format(R"(return {{ on_page_message = function()
                               io.open([[{}]], 'w'):close() io.open([[{}]]):read('a') end }})",
                                         waiting.string(), fifo.path().string()));
    ASSERT_EQ(result("refresh_plugins"), nullptr);
    ASSERT_EQ(result("ext_page_send", {{"extId", "ext.stuck"}, {"data", 1}}), nullptr);
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(waiting); }));
    for (auto* c : {&a, &b}) {
      ASSERT_TRUE(c->connect(ws_port).ok());
      ASSERT_TRUE(c->read_text().has_value());  // the connection's own "devices-changed"
    }
  }

  void TearDown() override {
    a.close();
    b.close();
    // The extension goes before the pool it may use.
    fifo.release();
    ctx->extensions.reset();
    ctx->blocking.reset();
    PluginRpcTest::TearDown();
  }

  static void send(test_support::WsClient& c, int id, std::string_view method,
                   const nlohmann::json& params = nlohmann::json::object()) {
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    EXPECT_TRUE(c.send_text(request.dump()).ok());
  }

  // The next `count` replies on `c`, events skipped; fewer when one does not come.
  static std::vector<nlohmann::json> replies(test_support::WsClient& c, size_t count) {
    std::vector<nlohmann::json> got;
    while (got.size() < count) {
      auto reply = c.read_reply();
      if (!reply) break;
      got.push_back(std::move(*reply));
    }
    return got;
  }

  static std::vector<int> ids_of(const std::vector<nlohmann::json>& replies) {
    std::vector<int> ids;
    for (const auto& reply : replies) ids.push_back(reply.value("id", 0));
    return ids;
  }

  boost::asio::thread_pool pool{2};
  test_support::BlockingFifo fifo{dir.path() / "fifo"};
  // `a` sends the request that waits; `b` is another client.
  test_support::WsClient a, b;
};

// The stop holds up its own connection's later requests, which are answered after it in arrival
// order; that connection still answers WebSocket pings meanwhile, and other connections are served.
TEST_F(StuckExtensionTest, AStopWaitingForAnExtensionHoldsUpOnlyItsOwnConnection) {
  send(a, 1, "set_extension_plugins_enabled", {{"pluginIds", {"ext.stuck"}}, {"enabled", false}});
  send(a, 2, "get_plugin_dir");
  send(b, 3, "get_plugins");
  auto reply_b = b.read_reply();
  ASSERT_TRUE(reply_b.has_value()) << "another connection is served";
  EXPECT_EQ((*reply_b)["id"], 3);
  ASSERT_TRUE(a.ping("still there").ok());
  bool ponged = false;
  while (!ponged) {
    auto frame = a.read_frame();
    ponged = frame.kind == test_support::WsFrame::Kind::Pong;
    if (frame.kind == test_support::WsFrame::Kind::Closed || frame.kind == test_support::WsFrame::Kind::Timeout) break;
    if (frame.kind == test_support::WsFrame::Kind::Text) {
      EXPECT_FALSE(nlohmann::json::parse(frame.data).contains("id")) << "no reply before the stop's: " << frame.data;
    }
  }
  EXPECT_TRUE(ponged) << "the stopping connection answers a ping";

  ASSERT_TRUE(fifo.release_reader());
  auto got = replies(a, 2);
  ASSERT_EQ(ids_of(got), (std::vector<int>{1, 2}));
  EXPECT_EQ(got[0]["result"], nullptr);
  EXPECT_EQ(got[1]["result"], paths.plugins_dir.string());
  EXPECT_EQ(ctx->extensions->running_count(), 0u);
}

// A client that refreshes and then reads gets the replies in the order it asked, and the read
// sees what the refresh installed, however long the refresh waits; another client is served
// while it does.
TEST_F(StuckExtensionTest, RequestsBehindASlowRefreshAreAnsweredInArrivalOrderAndSeeItsResult) {
  write_plugin(paths.import_plugin_dir / "new", "fx.new", "effect");
  send(a, 1, "refresh_plugins");  // waits for the stuck extension to stop
  send(a, 2, "get_plugins");
  send(a, 3, "ping");
  send(a, 4, "get_effects");
  send(b, 5, "get_plugin_dir");
  auto reply_b = b.read_reply();
  ASSERT_TRUE(reply_b.has_value()) << "another connection is served";
  EXPECT_EQ((*reply_b)["id"], 5);

  ASSERT_TRUE(fifo.release_reader());
  auto got = replies(a, 4);
  ASSERT_EQ(ids_of(got), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(got[0]["result"], nullptr);
  std::vector<std::string> effects;
  for (const auto& effect : got[1]["result"]["effects"]) effects.push_back(effect.value("id", ""));
  EXPECT_EQ(effects, std::vector<std::string>{"fx.new"}) << got[1];
  EXPECT_EQ(got[2]["error"]["message"], "Method not found: ping");
  EXPECT_TRUE(got[3]["result"].is_array()) << got[3];
}

// One serial port that two controller plugins match; the first enabled of them drives it, as the
// machine's inventory decides.
class TwoPluginsOnePort final : public manager::inventory::PortInventory {
 public:
  std::vector<manager::inventory::DiscoveredPort> enumerate_ports() const override {
    return {{manager::inventory::DiscoveredPort::Kind::Serial, "COM7"}};
  }
  std::vector<std::unique_ptr<resource::controller::Controller>> create_controllers(
      const std::vector<manager::inventory::DiscoveredPort>& ports, const std::set<std::string>& known) const override {
    std::vector<std::unique_ptr<resource::controller::Controller>> made;
    for (const auto& port : ports) {
      if (known.contains(port.port_key())) continue;
      for (const char* id : {"c.one", "c.two"}) {
        if (!plugin::core::enabled::controller_map().is_enabled(id)) continue;
        auto state = std::make_shared<test_support::FakeControllerState>();
        state->port = port.name;
        state->plugin_id = id;
        made.push_back(std::make_unique<test_support::FakeController>(state));
        break;
      }
    }
    return made;
  }
};

// Switching off the plugin that drives a port lets the other plugin that matches it take over
// at once, as switching one on does.
TEST_F(PluginRpcTest, DisablingTheActiveOfTwoControllerPluginsHandsThePortToTheOther) {
  manager::DeviceManagerOptions options(ctx->config_dir, true);
  options.catalog = catalog;
  options.inventory = std::make_shared<TwoPluginsOnePort>();
  ctx->devices = std::make_shared<manager::DeviceManager>(std::move(options));
  auto driver = [&]() -> std::string {
    auto devices = ctx->devices->lock_devices();
    auto it = devices->find("COM7");
    if (it == devices->end()) return "none";
    const auto* active = it->second.active_candidate();
    return active != nullptr && active->plugin_id ? *active->plugin_id : "?";
  };
  EXPECT_EQ(result("scan_devices"), nullptr);
  EXPECT_EQ(driver(), "c.one");
  EXPECT_EQ(result("set_controller_plugins_enabled", {{"pluginIds", {"c.one"}}, {"enabled", false}}), nullptr);
  EXPECT_EQ(driver(), "c.two");
  EXPECT_EQ(result("set_controller_plugins_enabled", {{"pluginIds", {"c.one"}}, {"enabled", true}}), nullptr);
  EXPECT_EQ(result("set_controller_plugins_enabled", {{"pluginIds", {"c.two"}}, {"enabled", false}}), nullptr);
  EXPECT_EQ(driver(), "c.one");
}

TEST_F(PluginRpcTest, PluginFoldersAndPageMessages) {
  EXPECT_EQ(result("get_plugin_dir"), paths.plugins_dir.string());
  EXPECT_EQ(result("ext_page_send", {{"extId", "not.running"}, {"data", {{"x", 1}}}}), nullptr);
  EXPECT_EQ(result("cancel_plugin_import", {{"sessionId", "pkg-unknown"}}), nullptr);
}

}  // namespace
