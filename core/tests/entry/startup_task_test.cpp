#include "entry/startup_task.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "plugin/controller/registry.h"
#include "plugin/core/enabled.h"
#include "plugin/core/paths.h"
#include "plugin/core/registry_index.h"
#include "plugin/core/store_change.h"
#include "plugin/extension/registry.h"
#include "support/temp_dir.h"

namespace entry {
namespace {

namespace asio = boost::asio;

// Records events and, for "startup-status-changed", only the phase states.
class RecordingEmitter : public events::EventEmitter {
 public:
  void emit(std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex_);
    if (event == "startup-status-changed") {
      log_.push_back(fmt_status(payload));
    } else {
      log_.push_back(std::string(event));
    }
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  static std::string fmt_status(const nlohmann::json& s) {
    return s["plugins"]["state"].get<std::string>() + "/" + s["deviceDiscovery"]["state"].get<std::string>() + "/" +
           s["extensions"]["state"].get<std::string>();
  }
  std::mutex mutex_;
  std::vector<std::string> log_;
};

struct StartupRun {
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<runtime::StartupStatusTracker> tracker = std::make_shared<runtime::StartupStatusTracker>(
      [e = emitter](const std::string& name, const nlohmann::json& data) { e->emit(name, data); });

  void operator()(StartupJobs jobs) {
    asio::io_context io;
    asio::thread_pool pool(1);
    auto done =
        asio::co_spawn(io, startup_task(std::move(jobs), tracker, emitter, pool.get_executor()), asio::use_future);
    io.run();
    done.get();
    pool.join();
  }
};

StartupJobs succeeding_jobs() {
  return {[] { return common::Status{}; }, [] {}, [] {}};
}

TEST(StartupTaskTest, PhasesRunInOrderAndPluginsChangedFollowsThePluginsPhase) {
  StartupRun run;
  run(succeeding_jobs());
  EXPECT_EQ(run.emitter->log(),
            (std::vector<std::string>{"running/pending/pending", "complete/pending/pending", "plugins-changed",
                                      "complete/running/pending", "complete/complete/pending",
                                      "complete/complete/running", "complete/complete/complete"}));
}

TEST(StartupTaskTest, AFailedPhaseLeavesTheLaterOnesPending) {
  struct Case {
    StartupJobs jobs;
    std::string final_states;
    std::string detail_phase;
    std::string detail;
  };
  Case cases[] = {
      {{[] { return common::Status(common::fail("Plugin init failed: bad")); }, [] {}, [] {}},
       "failed/pending/pending",
       "plugins",
       "Plugin init failed: bad"},
      {{[]() -> common::Status { throw std::runtime_error("boom"); }, [] {}, [] {}},
       "failed/pending/pending",
       "plugins",
       "Plugin initialization task failed: boom"},
      {{[] { return common::Status{}; }, [] { throw std::runtime_error("no bus"); }, [] {}},
       "complete/failed/pending",
       "deviceDiscovery",
       "Device discovery initialization failed: no bus"},
      {{[] { return common::Status{}; }, [] {}, [] { throw std::runtime_error("stuck"); }},
       "complete/complete/failed",
       "extensions",
       "Extension startup failed: stuck"},
  };
  for (auto& c : cases) {
    StartupRun run;
    run(std::move(c.jobs));
    auto log = run.emitter->log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.final_states);
    auto status = runtime::to_json(run.tracker->snapshot());
    EXPECT_EQ(status[c.detail_phase]["detail"], c.detail);
    bool plugins_changed = std::find(log.begin(), log.end(), "plugins-changed") != log.end();
    EXPECT_EQ(plugins_changed, c.detail_phase != "plugins") << c.detail;
  }
}

TEST(LoadPluginsAtStartupTest, CreatesThePluginFoldersAndSucceedsWithNothingToLoad) {
  test_support::TempDir dir;
  runtime::StartupStatusTracker tracker(nullptr);
  ASSERT_TRUE(load_plugins_at_startup(dir.path(), false, tracker, dir / "builtin"));
  for (const char* sub : {"import/plugin", "import/plugin-dev", "plugins", "data"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir / sub)) << sub;
  }
  EXPECT_FALSE(tracker.snapshot().plugins.progress) << "nothing waited, so no progress is reported";
}

TEST(LoadPluginsAtStartupTest, BundledOnlyTouchesNothingAndAnUnreadableStateFileDoesNotFail) {
  test_support::TempDir dir;
  test_support::write_file(dir / "plugins.json", "{not json");
  runtime::StartupStatusTracker tracker(nullptr);
  plugin::core::enabled::replace_controller_map({{"kept", false}});
  ASSERT_TRUE(load_plugins_at_startup(dir.path(), true, tracker, dir / "builtin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "plugins"));
  EXPECT_FALSE(std::filesystem::exists(dir / "import"));
  EXPECT_FALSE(plugin::core::enabled::controller_map().is_enabled("kept")) << "a failed read leaves the map alone";
}

// A change of the store that the last run committed but did not carry out (it was killed as the
// files moved) is completed at the next start, also when only the bundled plugins are loaded.
TEST(LoadPluginsAtStartupTest, EveryModeCompletesAChangeOfTheStoreTheLastRunLeftHalfMade) {
  for (const bool bundled_only : {false, true}) {
    SCOPED_TRACE(bundled_only ? "bundled only" : "all plugins");
    test_support::TempDir dir;
    const auto paths = plugin::core::PluginPaths::for_config_dir(dir.path());
    std::filesystem::create_directories(dir / "source");
    test_support::write_file(dir / "source" / "init.lua", "return {}");
    test_support::write_file(dir / "source" / "manifest.json",
                             R"({"id":"fx.left","version":"2","name":"n","publisher":"p","type":"effect",)"
                             R"("language":"lua","entry":"init.lua"})");
    {
      auto change = plugin::core::store_change::StoreChange::begin(paths, {});
      ASSERT_TRUE(change.ok());
      ASSERT_TRUE(change
                      ->stage_install(dir / "source", "fx.left",
                                      {plugin::core::hashed_dir_name("fx.left"), "effect", "2", "p",
                                       plugin::core::RegistrySource::Package, std::nullopt})
                      .ok());
      plugin::core::store_change::set_step_hook([](std::string_view step) {
        if (step == "files") throw std::runtime_error("killed");
      });
      // A step that throws leaves the change as a kill would; the caller gets an error answer.
      EXPECT_FALSE(change->commit().ok());
      plugin::core::store_change::set_step_hook({});
    }
    ASSERT_FALSE(std::filesystem::exists(plugin::core::plugin_install_dir(dir.path(), "fx.left")));
    runtime::StartupStatusTracker tracker(nullptr);
    ASSERT_TRUE(load_plugins_at_startup(dir.path(), bundled_only, tracker, dir / "builtin"));
    EXPECT_TRUE(std::filesystem::exists(plugin::core::plugin_install_dir(dir.path(), "fx.left") / "manifest.json"));
    EXPECT_EQ(plugin::core::registry_index::load_for_base(dir.path()).plugins.at("fx.left").version, "2");
  }
}

TEST(LoadPluginsAtStartupTest, EnabledStateFromPluginsJsonReplacesTheMaps) {
  test_support::TempDir dir;
  test_support::write_file(dir / "plugins.json",
                           R"({"controllerPlugins":{"c":false},"extensionPlugins":{"x":false},"effectPlugins":{}})");
  runtime::StartupStatusTracker tracker(nullptr);
  ASSERT_TRUE(load_plugins_at_startup(dir.path(), false, tracker, dir / "builtin"));
  EXPECT_FALSE(plugin::core::enabled::controller_map().is_enabled("c"));
  EXPECT_FALSE(plugin::core::enabled::extension_map().is_enabled("x"));
  EXPECT_TRUE(plugin::core::enabled::controller_map().is_enabled("unlisted"));
}

TEST(LoadPluginsAtStartupTest, RegistriesAreLoadedFromTheStoreAndTheBuiltInFolder) {
  auto clear = [] {
    plugin::controller::registry::slot().store({});
    plugin::extension::registry::slot().store({});
  };
  auto write_plugin = [](const std::filesystem::path& dir, const char* id, const char* type, const char* extra) {
    std::filesystem::create_directories(dir);
    test_support::write_file(dir / "init.lua", "");
    test_support::write_file(dir / "manifest.json",
                             fmt::format(R"({{"id":"{}","version":"1","name":"n","publisher":"p","type":"{}",)"
                                         R"("language":"lua","entry":"init.lua"{}}})",
                                         id, type, extra));
  };
  test_support::TempDir dir;
  write_plugin(dir / "plugins" / "s", "store-controller", "controller", R"(,"match":{"protocol":"hid"})");
  write_plugin(dir / "builtin" / "x", "builtin-extension", "extension", "");
  runtime::StartupStatusTracker tracker(nullptr);

  clear();
  ASSERT_TRUE(load_plugins_at_startup(dir.path(), false, tracker, dir / "builtin"));
  auto controllers = plugin::controller::registry::snapshot();
  auto extensions = plugin::extension::registry::get_extension();
  ASSERT_EQ(controllers->size(), 1u);
  EXPECT_EQ((*controllers)[0].info.id, "store-controller");
  EXPECT_FALSE((*controllers)[0].info.built_in);
  ASSERT_EQ(extensions->size(), 1u);
  EXPECT_TRUE((*extensions)[0].info.built_in);

  // Built-in only: the store is not scanned.
  clear();
  ASSERT_TRUE(load_plugins_at_startup(dir.path(), true, tracker, dir / "builtin"));
  EXPECT_TRUE(plugin::controller::registry::snapshot().empty());
  EXPECT_EQ(plugin::extension::registry::get_extension().size(), 1u);

  // Built-in only without a built-in folder: no root, nothing is built.
  clear();
  ASSERT_TRUE(load_plugins_at_startup(dir.path(), true, tracker, dir / "missing"));
  EXPECT_TRUE(plugin::controller::registry::snapshot().empty());
  EXPECT_TRUE(plugin::extension::registry::get_extension().empty());
  clear();
}

}  // namespace
}  // namespace entry
