#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "extension/extension_fixture.h"
#include "extension/host.h"
#include "manager/operations/records.h"
#include "support/blocking_fifo.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "telemetry/events.h"

namespace extension_test {
namespace {

using plugin::extension::ExtensionManager;
using test_support::capture_log;

class ExtensionRuntime : public ExtensionTest {
 protected:
  std::unique_ptr<ExtensionManager> make_manager(
      std::chrono::milliseconds reach_limit = plugin::extension::kStopReachLimit) {
    return std::make_unique<ExtensionManager>(devices, emitter, plugin::extension::api::SystemSources{}, reach_limit);
  }
  std::vector<nlohmann::json> page(const std::string& id) const {
    std::vector<nlohmann::json> out;
    for (auto& e : emitter->named("ext-page-message:" + id)) out.push_back(e.second);
    return out;
  }
  bool wait_page(const std::string& id, const nlohmann::json& value) const {
    return emitter->wait_until([&](const std::vector<Event>& events) {
      return std::any_of(events.begin(), events.end(),
                         [&](const Event& e) { return e.first == "ext-page-message:" + id && e.second == value; });
    });
  }
  // Waits for a log line that is exactly `message`.
  static bool wait_for_line(std::string_view message) {
    return test_support::eventually([&] { return capture_log().count(message) > 0; });
  }
  // Runs `stop`, which must not wait for the threads `fifo` keeps stuck. Should it still wait
  // after the hang guard, the stuck threads are let go so that the test fails instead of hanging.
  static void stop_past(const test_support::BlockingFifo& fifo, const std::function<void()>& stop) {
    std::promise<void> stopped;
    std::thread rescue([&fifo, returned = stopped.get_future()] {
      if (returned.wait_for(test_support::kHangGuard) != std::future_status::ready) fifo.release_reader();
    });
    stop();
    stopped.set_value();
    rescue.join();
  }
  // A Lua statement that waits (polling) until the gate file exists.
  std::string wait_gate() const { return fmt::format("while not io.open([[{}]]) do ext.sleep(1) end", gate.string()); }
  void open_gate() const { test_support::write_file(gate, ""); }
  // Offers the frame to the device's controller until the extension has seen one.
  bool deliver_frame(const std::string& port, const resource::controller::Frame& frame, const std::string& id) {
    auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (std::chrono::steady_clock::now() < until) {
      offer_frame(port, frame);
      for (const auto& value : page(id)) {
        if (value.is_object() && value.contains("frames")) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void offer_frame(const std::string& port, const resource::controller::Frame& frame) {
    auto map = devices->lock_devices();
    auto it = map->find(port);
    ASSERT_NE(it, map->end());
    auto guard = it->second.candidates.begin()->second.controller->lock();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->update(frame));
  }

  std::filesystem::path gate = tmp.path() / "gate";
};

TEST_F(ExtensionRuntime, StartSkipAlreadyRunningNotFoundAndStopTwice) {
  add_extension("a", "return {}");
  add_extension("b", "return {}");
  load_registry();
  plugin::core::enabled::replace_extension_map({{"b", false}});
  auto extensions = make_manager();

  extensions->start_enabled_extensions();
  EXPECT_EQ(capture_log().count("[extensions] [a] Starting extension 'Name of a'"), 1u);
  EXPECT_EQ(capture_log().count("[extensions] [b] Skipping disabled extension 'Name of b'"), 1u);
  EXPECT_EQ(extensions->running_count(), 1u);

  extensions->start_extension_by_id("a");
  EXPECT_EQ(capture_log().count("[extensions] [a] Already running, skipping start"), 1u);
  extensions->start_extension_by_id("missing");
  EXPECT_EQ(capture_log().count("[extensions] [missing] Plugin not found in registry"), 1u);
  // The enabled flag is the callers' business when one id is started.
  extensions->start_extension_by_id("b");
  EXPECT_EQ(extensions->running_count(), 2u);

  extensions->stop_extension("a");
  extensions->stop_extension("a");
  EXPECT_EQ(capture_log().count("[extensions] [a] Extension stopped via stop_extension"), 1u);
  EXPECT_EQ(capture_log().count("[extensions] [a] Extension stopped"), 1u);
  EXPECT_EQ(extensions->running_count(), 1u);
  extensions->send_page_message("a", 1);  // not running: nothing, no line
}

TEST_F(ExtensionRuntime, TheEventAfter256WaitingIsLostAndOrderIsKept) {
  add_extension("q", fmt::format(R"(return {{
    on_start = function() ext.page_emit("started"); {} end,
    on_page_message = function(v) ext.page_emit(v) end,
  }})",
                                 wait_gate()));
  load_registry();
  auto extensions = make_manager();
  extensions->start_extension_by_id("q");
  ASSERT_TRUE(wait_page("q", "started"));
  for (int i = 1; i <= 257; ++i) extensions->send_page_message("q", i);
  open_gate();
  ASSERT_TRUE(wait_page("q", 256));
  extensions->send_page_message("q", "end");
  ASSERT_TRUE(wait_page("q", "end"));

  std::vector<nlohmann::json> expected{"started"};
  for (int i = 1; i <= 256; ++i) expected.emplace_back(i);
  expected.emplace_back("end");
  EXPECT_EQ(page("q"), expected);
}

TEST_F(ExtensionRuntime, AStopQueuedBehindFullQueueComesAfterTheEventsAndEndsTheWaitingHook) {
  add_extension("q", fmt::format(R"(return {{
    on_start = function() ext.page_emit("started"); {} end,
    on_page_message = function(v) ext.page_emit(v) end,
    on_stop = function() ext.page_emit("stopped") end,
  }})",
                                 wait_gate()));
  load_registry();
  auto extensions = make_manager();
  extensions->start_extension_by_id("q");
  ASSERT_TRUE(wait_page("q", "started"));
  for (int i = 1; i <= 256; ++i) extensions->send_page_message("q", i);
  // No gate: the stop itself must end on_start's wait.
  extensions->stop_extension("q");

  std::vector<nlohmann::json> expected{"started"};
  for (int i = 1; i <= 256; ++i) expected.emplace_back(i);
  expected.emplace_back("stopped");
  EXPECT_EQ(page("q"), expected);
  EXPECT_EQ(capture_log().count_containing("[extensions] [q] Lua callback 'on_start' error: runtime error: "), 1u);
  EXPECT_EQ(capture_log().count_containing("Extension is stopping"), 1u);
}

TEST_F(ExtensionRuntime, TopicsReachTheirHooksUnderTheirPermissions) {
  const std::string script = R"(return {
    on_devices_changed = function(d) ext.page_emit({hook = "devices", n = #d}) end,
    on_system_state_changed = function(k, d) ext.page_emit({hook = "state", key = k, data = d}) end,
    on_system_media_changed = function(d) ext.page_emit({hook = "media"}) end,
    on_page_message = function(v) ext.page_emit(v) end,
  })";
  add_extension("p", script, R"(["system:process"])");
  add_extension("n", script, R"(["system:process ", "System:process"])");
  load_registry();
  auto extensions = make_manager();
  extensions->start_enabled_extensions();
  extensions->broadcast_topic_event("system.process.changed", {{"apps", {1}}});
  extensions->broadcast_topic_event("devices-changed", nlohmann::json::array({1, 2}));
  extensions->broadcast_topic_event("system.media.changed", {{"title", "t"}});
  extensions->broadcast_topic_event("devices-changed ", nlohmann::json::array());
  extensions->send_page_message("p", "end");
  extensions->send_page_message("n", "end");
  ASSERT_TRUE(wait_page("p", "end"));
  ASSERT_TRUE(wait_page("n", "end"));

  std::vector<nlohmann::json> with_permission{
      {{"hook", "state"}, {"key", "process"}, {"data", {{"apps", {1}}}}}, {{"hook", "devices"}, {"n", 2}}, "end"};
  std::vector<nlohmann::json> without{{{"hook", "devices"}, {"n", 2}}, "end"};
  EXPECT_EQ(page("p"), with_permission);
  EXPECT_EQ(page("n"), without);
}

// A hook defined as a global function is called like one in the returned table; the table's wins.
TEST_F(ExtensionRuntime, HooksDefinedAsGlobalsAreCalled) {
  add_extension("g", R"(
    function on_start() ext.page_emit("started") end
    function on_system_state_changed(key, data) ext.page_emit({key = key}) end
    function on_devices_changed(d) ext.page_emit({devices = #d}) end
    function on_page_message(v) ext.page_emit("global " .. v) end
    return { on_page_message = function(v) ext.page_emit("table " .. v) end }
  )",
                R"(["system:process"])");
  load_registry();
  auto extensions = make_manager();
  extensions->start_extension_by_id("g");
  ASSERT_TRUE(wait_page("g", "started"));
  extensions->broadcast_topic_event("system.process.changed", {{"apps", {1}}});
  extensions->broadcast_topic_event("devices-changed", nlohmann::json::array({1, 2}));
  extensions->send_page_message("g", "end");
  ASSERT_TRUE(wait_page("g", "table end"));
  EXPECT_EQ(page("g"), (std::vector<nlohmann::json>{"started", {{"key", "process"}}, {{"devices", 2}}, "table end"}));
}

// A call no interrupt reaches (here a read that waits for a writer, like a long C function)
// cannot be cut short: the stop gives up on the thread after the stop limit, counts the extension
// stopped and releases its device at once. That version is not started again while the thread
// runs; another version of the id starts, and the old thread, once its call returns at last,
// registers nothing, runs no on_stop and leaves the new run's device alone.
TEST_F(ExtensionRuntime, AStopThatDoesNotEndInTimeLeavesTheThreadBehind) {
  test_support::BlockingFifo fifo(tmp.path() / "fifo");
  ASSERT_TRUE(fifo.created());
  add_extension("s", fmt::format(R"(return {{
    on_start = function()
      ext.register_device({{controller_port = "held", outputs = {{{{id = "o", leds_count = 1}}}}}})
      ext.page_emit("started")
      if not io.open([[{}]]) then
        io.open([[{}]]):read('a')
        ext.register_device({{controller_port = "late", outputs = {{{{id = "o", leds_count = 1}}}}}})
      end
    end,
    on_stop = function() ext.page_emit("on_stop") end,
  }})",
                                 gate.string(), fifo.path().string()));
  load_registry();
  auto extensions = make_manager(std::chrono::milliseconds(300));
  extensions->start_extension_by_id("s");
  ASSERT_TRUE(wait_page("s", "started"));
  ASSERT_TRUE(devices->get_device("held").ok());

  stop_past(fifo, [&] { extensions->stop_extension("s"); });
  EXPECT_EQ(extensions->left_behind_count(), 1u) << "the stop waited for the stuck thread";
  EXPECT_EQ(capture_log().count_containing("[extensions] [s] Extension did not stop in time"), 1u);
  EXPECT_EQ(extensions->running_count(), 0u);
  EXPECT_FALSE(devices->get_device("held").ok());

  open_gate();
  emitter->clear();
  extensions->start_extension_by_id("s");
  EXPECT_EQ(extensions->running_count(), 0u) << "the version held by its stuck thread was started again";
  EXPECT_EQ(capture_log().count_containing("[extensions] [s] Not starting extension 'Name of s': "), 1u);
  const auto manifest = tmp.path() / "plugins" / "s" / "manifest.json";
  auto text = test_support::read_file(manifest);
  text.replace(text.find("\"1.0.0\""), 7, "\"1.0.1\"");
  test_support::write_file(manifest, text);
  load_registry();
  extensions->start_extension_by_id("s");
  ASSERT_TRUE(wait_page("s", "started"));
  // The old thread's read returns now; it ends without touching what the new run holds.
  ASSERT_TRUE(fifo.release_reader());
  ASSERT_TRUE(wait_for_line("[extensions] [s] Extension stopped"));
  EXPECT_TRUE(devices->get_device("held").ok());
  EXPECT_FALSE(devices->get_device("late").ok()) << "a run given up on registers nothing more";
  EXPECT_EQ(page("s"), std::vector<nlohmann::json>{"started"});
  extensions.reset();
  EXPECT_EQ(page("s"), (std::vector<nlohmann::json>{"started", "on_stop"}));
}

// An extension stuck in one call while it loads is given up at each refresh (every extension
// stopped, then the enabled ones started): its version is not started again while that thread
// runs, so refreshing again and again leaves one thread behind, and the log says so once. Once
// the thread has ended, the next refresh starts the extension again.
TEST_F(ExtensionRuntime, AnExtensionStuckAtLoadLeavesOneThreadHoweverOftenItIsRefreshed) {
  test_support::BlockingFifo fifo(tmp.path() / "fifo");
  ASSERT_TRUE(fifo.created());
  add_extension("k", fmt::format(R"(ext.page_emit("loading")
io.open([[{}]]):read('a')
return {{}})",
                                 fifo.path().string()));
  load_registry();
  auto extensions = make_manager(std::chrono::milliseconds(300));
  for (int refresh = 0; refresh < 3; ++refresh) {
    extensions->start_enabled_extensions();
    if (refresh == 0) {
      ASSERT_TRUE(wait_page("k", "loading"));
    }
    extensions->stop_all_extensions();
  }
  EXPECT_EQ(extensions->left_behind_count(), 1u);
  EXPECT_EQ(capture_log().count("[extensions] [k] Starting extension 'Name of k'"), 1u);
  EXPECT_EQ(capture_log().count("[plugins] Plugin is stuck in a call that does not return; it is not started again "
                                "until Core restarts or another version of it is installed"),
            1u);

  ASSERT_TRUE(fifo.release_reader());
  ASSERT_TRUE(test_support::eventually([&] { return extensions->left_behind_count() == 0; }));
  extensions->start_enabled_extensions();
  EXPECT_EQ(capture_log().count("[extensions] [k] Starting extension 'Name of k'"), 2u);
  ASSERT_TRUE(fifo.release_reader());
}

// The same when the extension is stuck before it ran any of its script: loading its native library
// (whose constructor waits) is its own code too. Its version is held from the moment its thread is
// given up, so refreshing again and again leaves one thread behind.
TEST_F(ExtensionRuntime, AnExtensionStuckLoadingItsNativeLibraryLeavesOneThreadHoweverOftenItIsRefreshed) {
  test_support::BlockingFifo fifo(tmp.path() / "fifo");
  ASSERT_TRUE(fifo.created());
  test_support::ScopedEnv blocking("CORE_TEST_BLOCKING_LOAD", fifo.path().string());
  add_extension("n", "return {}", R"(["native"],"native":{"preload_dlls":["blocking.so"]})");
  std::filesystem::copy_file(BLOCKING_LOAD_LIBRARY, tmp.path() / "plugins" / "n" / "blocking.so");
  load_registry();
  auto extensions = make_manager(std::chrono::milliseconds(300));
  for (int refresh = 0; refresh < 3; ++refresh) {
    extensions->start_enabled_extensions();
    stop_past(fifo, [&] { extensions->stop_all_extensions(); });
  }
  EXPECT_EQ(extensions->left_behind_count(), 1u);
  EXPECT_EQ(capture_log().count("[extensions] [n] Starting extension 'Name of n'"), 1u);

  ASSERT_TRUE(fifo.release_reader());
  ASSERT_TRUE(test_support::eventually([&] { return extensions->left_behind_count() == 0; }));
}

// Shutdown ends whatever the extensions do: every stuck thread is left behind within one limit.
TEST_F(ExtensionRuntime, StoppingAllEndsWithinTheLimitWhenThreadsAreStuck) {
  test_support::BlockingFifo fifo(tmp.path() / "fifo");
  ASSERT_TRUE(fifo.created());
  const std::string script =
      fmt::format(R"(return {{ on_start = function() ext.page_emit("started") io.open([[{}]]):read('a') end }})",
                  fifo.path().string());
  add_extension("a", script);
  add_extension("b", script);
  load_registry();
  auto extensions = make_manager(std::chrono::milliseconds(300));
  extensions->start_enabled_extensions();
  ASSERT_TRUE(wait_page("a", "started"));
  ASSERT_TRUE(wait_page("b", "started"));
  stop_past(fifo, [&] { extensions.reset(); });
  EXPECT_EQ(capture_log().count_containing("Extension stopped"), 0u) << "the stop waited for the stuck threads";
  EXPECT_EQ(capture_log().count_containing("Extension did not stop in time"), 2u);
  // Both readers wait in open(); one writer's open and close ends them both.
  ASSERT_TRUE(fifo.release_reader());
  ASSERT_TRUE(wait_for_line("[extensions] [b] Extension stopped"));
  ASSERT_TRUE(wait_for_line("[extensions] [a] Extension stopped"));
}

// The reach limit counts until on_stop begins: an on_stop that takes longer runs to its end
// within its own grace, and the thread is joined.
TEST_F(ExtensionRuntime, AnOnStopLongerThanTheReachLimitRunsToItsEnd) {
  add_extension("l", R"(return {
    on_start = function() ext.page_emit("started") end,
    on_stop = function() ext.sleep(900) ext.page_emit("stopped") end,
  })");
  load_registry();
  auto extensions = make_manager(std::chrono::milliseconds(300));
  extensions->start_extension_by_id("l");
  ASSERT_TRUE(wait_page("l", "started"));
  extensions->stop_extension("l");
  EXPECT_EQ(page("l"), (std::vector<nlohmann::json>{"started", "stopped"}));
  EXPECT_EQ(capture_log().count_containing("[extensions] [l] Extension did not stop"), 0u);
}

TEST_F(ExtensionRuntime, AFailedStartCountsAsRunningUntilStopped) {
  add_extension("f", "error('boom')");
  load_registry();
  auto extensions = make_manager();
  extensions->start_extension_by_id("f");
  ASSERT_TRUE(wait_for_log("[extensions] [f] Failed to evaluate entry script: "));
  EXPECT_EQ(extensions->running_count(), 1u);
  extensions->start_extension_by_id("f");
  EXPECT_EQ(capture_log().count("[extensions] [f] Already running, skipping start"), 1u);
  extensions->stop_extension("f");
  EXPECT_EQ(extensions->running_count(), 0u);
  extensions->start_extension_by_id("f");
  EXPECT_EQ(capture_log().count("[extensions] [f] Starting extension 'Name of f'"), 2u);
}

TEST_F(ExtensionRuntime, DroppingTheManagerStopsAndJoinsEveryExtension) {
  const std::string script = R"(return { on_stop = function() ext.page_emit("bye") end })";
  add_extension("a", script);
  add_extension("b", script);
  load_registry();
  auto extensions = make_manager();
  extensions->start_enabled_extensions();
  extensions.reset();
  EXPECT_EQ(page("a"), std::vector<nlohmann::json>{"bye"});
  EXPECT_EQ(page("b"), std::vector<nlohmann::json>{"bye"});
}

TEST_F(ExtensionRuntime, EntryScriptsThatGiveNoHookTableStartNothing) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"function on_start() ext.page_emit('s') end", "error converting Lua nil to table"},
      {"return 5", "error converting Lua number to table"},
      {"return {", "syntax error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    capture_log().take();
    emitter->clear();
    add_extension("e", c.script);
    load_registry();
    auto extensions = make_manager();
    extensions->start_extension_by_id("e");
    ASSERT_TRUE(wait_for_log("[extensions] [e] Failed to evaluate entry script: "));
    EXPECT_EQ(capture_log().count_containing(c.error), 1u);
    extensions.reset();
    EXPECT_TRUE(page("e").empty());
    EXPECT_EQ(capture_log().count("[extensions] [e] Extension stopped"), 0u);
  }
}

TEST_F(ExtensionRuntime, HookErrorsAndOddHooksLeaveTheThreadServing) {
  add_extension("h", R"(return {
    on_start = function() error("start failed") end,
    on_scan_devices = 5,
    on_page_message = function(v) ext.page_emit(v) end,
  })");
  load_registry();
  auto extensions = make_manager();
  extensions->start_extension_by_id("h");
  extensions->broadcast_scan_devices();
  extensions->send_page_message("h", "served");
  ASSERT_TRUE(wait_page("h", "served"));
  EXPECT_EQ(capture_log().count_containing("[extensions] [h] Lua callback 'on_start' error: "), 1u);
  EXPECT_EQ(capture_log().count_containing("start failed"), 1u);
  EXPECT_EQ(capture_log().count_containing("on_scan_devices"), 0u);
}

// The errors a script raises count against the extension's share of the log, whichever hook
// raised them.
TEST_F(ExtensionRuntime, HookErrorsCountAgainstTheExtensionsShareOfTheLog) {
  add_extension("x", R"(return {
    on_start = function()
      ext.register_device({controller_port = "fx", outputs = {{id = "o", leds_count = 1}}})
      ext.page_emit("started")
      error("start failed")
    end,
    on_page_message = function(v) error("message failed") end,
    on_device_frame = function(port, frames) ext.page_emit({frames = 1}) error("frame failed") end,
  })");
  load_registry();
  auto extensions = make_manager();
  extensions->start_extension_by_id("x");
  ASSERT_TRUE(wait_page("x", "started"));
  extensions->send_page_message("x", "m");
  ASSERT_TRUE(deliver_frame("fx", resource::controller::Frame{{"o", {1, 2, 3}}}, "x"));
  ASSERT_TRUE(wait_for_log("message failed"));
  ASSERT_TRUE(wait_for_log("frame failed"));
  const char* const errors[] = {"start failed", "message failed", "frame failed"};
  const auto entries = capture_log().take_entries();
  for (const char* error : errors) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.message.find(error) != std::string::npos; });
    ASSERT_NE(it, entries.end()) << error;
    EXPECT_EQ(it->plugin, "x") << it->message;
  }
}

TEST_F(ExtensionRuntime, FramesReachOnDeviceFrameOnlyWhileTheThreadWaits) {
  add_extension("d", fmt::format(R"(return {{
    on_start = function()
      ext.register_device({{controller_port = "fx", outputs = {{{{id = "o", leds_count = 2}}, {{id = "z", leds_count = 0}}}}}})
      ext.page_emit("started")
    end,
    on_device_frame = function(port, frames) ext.page_emit({{port = port, frames = frames}}) end,
    on_page_message = function(v)
      if v == "hold" then ext.page_emit("holding"); {} end
      ext.page_emit(v)
    end,
  }})",
                                 wait_gate()));
  load_registry();
  auto extensions = make_manager();
  extensions->start_extension_by_id("d");
  ASSERT_TRUE(wait_page("d", "started"));
  resource::controller::Frame frame{{"o", {1, 2, 3, 4, 5, 6}}, {"z", {}}};
  ASSERT_TRUE(deliver_frame("fx", frame, "d"));
  nlohmann::json expected = {{"port", "fx"}, {"frames", {{"o", {1, 2, 3, 4, 5, 6}}, {"z", nlohmann::json::object()}}}};
  EXPECT_EQ(page("d").back(), expected);
  // A frame handed over before the last offer ended is served before (or dropped for) this.
  extensions->send_page_message("d", "sync");
  ASSERT_TRUE(wait_page("d", "sync"));

  emitter->clear();
  extensions->send_page_message("d", "hold");
  ASSERT_TRUE(wait_page("d", "holding"));
  for (int i = 0; i < 20; ++i) offer_frame("fx", frame);
  open_gate();
  ASSERT_TRUE(wait_page("d", "hold"));
  EXPECT_EQ(page("d"), (std::vector<nlohmann::json>{"holding", "hold"})) << "frames offered during a hook are lost";
}

TEST_F(ExtensionRuntime, StopRunsOnStopThenReleasesDevicesAndLocks) {
  add_extension("s", R"(return {
    on_start = function()
      ext.register_device({controller_port = "one", outputs = {{id = "o", leds_count = 3}}})
      ext.register_device({controller_port = "two"})
      ext.lock_leds("one", "o", {0, 1})
      ext.page_emit("started")
    end,
    on_stop = function() ext.page_emit("stopping with " .. #ext.get_devices()) end,
  })");
  add_extension("none", R"(return { on_start = function() ext.page_emit("started") end })");
  load_registry();
  auto extensions = make_manager();
  extensions->start_enabled_extensions();
  ASSERT_TRUE(wait_page("s", "started"));
  ASSERT_TRUE(wait_page("none", "started"));

  emitter->clear();
  extensions->stop_extension("none");
  EXPECT_TRUE(emitter->named("devices-changed").empty());

  extensions->stop_extension("s");
  EXPECT_EQ(page("s"), std::vector<nlohmann::json>{"stopping with 2"});
  EXPECT_EQ(emitter->named("devices-changed").size(), 1u);
  ASSERT_EQ(emitter->named("led-locks-changed").size(), 1u);
  EXPECT_EQ(emitter->named("led-locks-changed")[0].second["affectedPorts"], nlohmann::json::array({"one"}));
  auto disconnected = telemetry->named("device_disconnected");
  ASSERT_EQ(disconnected.size(), 2u);
  EXPECT_EQ(disconnected[0].second, telemetry::events::device_disconnected_properties("one"));
  EXPECT_EQ(disconnected[1].second, telemetry::events::device_disconnected_properties("two"));
  EXPECT_TRUE(manager::operations::list_devices(*devices).empty());
  EXPECT_TRUE(devices->led_locks().get_led_locks(std::nullopt, std::nullopt).empty());
}

TEST_F(ExtensionRuntime, AStopEndsSleepsAndBusyLoopsAndOnStopStillRuns) {
  const char* bodies[] = {"while true do ext.sleep(1000) end", "while true do end",
                          "while true do pcall(function() while true do end end) end"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    emitter->clear();
    add_extension("busy", fmt::format(R"(return {{
      on_page_message = function() ext.page_emit("busy"); {} end,
      on_stop = function() ext.sleep(1); ext.page_emit("stopped") end,
    }})",
                                      body));
    load_registry();
    auto extensions = make_manager();
    extensions->start_extension_by_id("busy");
    extensions->send_page_message("busy", 1);
    ASSERT_TRUE(wait_page("busy", "busy"));
    extensions->stop_extension("busy");
    EXPECT_EQ(page("busy"), (std::vector<nlohmann::json>{"busy", "stopped"}));
  }
}

TEST_F(ExtensionRuntime, AFailingEntryScriptReleasesWhatItTook) {
  add_extension("f", R"(
    ext.register_device({controller_port = "left", outputs = {{id = "o", leds_count = 4}}})
    ext.lock_leds("left", "o", {2})
    error("entry failed")
  )");
  load_registry();
  auto extensions = make_manager();
  extensions->start_extension_by_id("f");
  // Registering announced the device once; releasing it announces its loss once more.
  ASSERT_TRUE(emitter->wait_for("devices-changed", 2));
  EXPECT_EQ(capture_log().count_containing("[extensions] [f] Failed to evaluate entry script: "), 1u);
  EXPECT_TRUE(manager::operations::list_devices(*devices).empty());
  EXPECT_TRUE(devices->led_locks().get_led_locks(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(telemetry->named("device_disconnected").size(), 1u);
}

TEST_F(ExtensionRuntime, AStartWaitsForTheStopOfTheSameIdToFinish) {
  add_extension("r", fmt::format(R"(
    return {{
      on_start = function()
        ext.register_device({{controller_port = "dev"}})
        ext.page_emit("started")
      end,
      on_stop = function()
        ext.page_emit("stopping")
        while not io.open([[{}]]) do ext.sleep(1) end
      end,
    }})",
                                 gate.string()));
  load_registry();
  auto extensions = make_manager();
  extensions->start_extension_by_id("r");
  ASSERT_TRUE(wait_page("r", "started"));
  std::thread stopper([&] { extensions->stop_extension("r"); });
  ASSERT_TRUE(wait_page("r", "stopping"));
  emitter->clear();
  std::thread starter([&] { extensions->start_extension_by_id("r"); });
  // Give the start a chance to run ahead of the old run's release (it must not).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  open_gate();
  stopper.join();
  starter.join();
  ASSERT_TRUE(wait_page("r", "started"));
  auto found = manager::operations::get_device(*devices, "dev");
  EXPECT_TRUE(found.ok()) << "the old run's stop removed the new run's device";
}

// Start-up's start of every enabled extension meeting an update that stops an extension, swaps
// in its new version and starts it: the start-up must neither add a second copy nor start the
// version it listed before the update. The parameter: the update's start comes before the
// start-up's turn for that extension (else after it).
class StartUpDuringAnUpdate : public ExtensionRuntime, public ::testing::WithParamInterface<bool> {
 protected:
  // `id` at `version` in a folder of that version; each run reports its start and its stop, and
  // its on_stop waits for the gate.
  std::filesystem::path write_version(const std::string& id, const std::string& version) {
    auto dir = tmp.path() / version / id;
    std::filesystem::create_directories(dir);
    test_support::write_file(
        dir / "manifest.json",
        fmt::format(R"({{"id":"{}","version":"{}","name":"Name of {}","publisher":"p","type":"extension",)"
                    R"("language":"lua","entry":"init.lua"}})",
                    id, version, id));
    test_support::write_file(dir / "init.lua", fmt::format(R"(
      return {{
        on_start = function() ext.page_emit("start {0}") end,
        on_stop = function()
          ext.page_emit("stop {0}")
          {1}
        end,
      }})",
                                                           version, wait_gate()));
    return dir;
  }
  static void load(const std::vector<std::filesystem::path>& dirs) {
    std::vector<plugin::core::ScannedPlugin> scanned;
    for (const auto& dir : dirs) {
      auto plugin = plugin::core::scan::read_plugin(dir, dir / "manifest.json");
      ASSERT_TRUE(plugin.has_value()) << dir;
      scanned.push_back(std::move(*plugin));
    }
    plugin::extension::registry::load_extension_manifests(scanned, true);
  }
  std::vector<std::string> runs(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& value : page(id)) out.push_back(value.get<std::string>());
    return out;
  }
  // Waits until runs of `id` have started `count` times, whichever version.
  bool wait_starts(const std::string& id, size_t count) const {
    return emitter->wait_until([&](const std::vector<Event>& events) {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
               return e.first == "ext-page-message:" + id && e.second.get<std::string>().starts_with("start");
             })) >= count;
    });
  }
};

TEST_P(StartUpDuringAnUpdate, OneCopyOfTheCurrentVersionRuns) {
  const bool update_starts_first = GetParam();
  // Registry order: "a" (off) is passed over first, then the start-up waits for the stop of "b".
  add_extension("a", "return {}");
  load({tmp.path() / "plugins" / "a", write_version("b", "1.0.0"), write_version("x", "1.0.0")});
  plugin::core::enabled::replace_extension_map({{"a", false}});
  auto extensions = make_manager();
  extensions->start_extension_by_id("b");
  ASSERT_TRUE(wait_page("b", "start 1.0.0"));
  std::thread stopper([&] { extensions->stop_extension("b"); });
  ASSERT_TRUE(wait_page("b", "stop 1.0.0"));
  std::thread startup([&] { extensions->start_enabled_extensions(); });
  // Past "a", the start-up has read the registry and waits for b's stop to end.
  ASSERT_TRUE(wait_for_line("[extensions] [a] Skipping disabled extension 'Name of a'"));

  load({tmp.path() / "plugins" / "a", write_version("b", "2.0.0"), write_version("x", "2.0.0")});
  if (update_starts_first) extensions->start_extension_by_id("x");
  open_gate();
  stopper.join();
  startup.join();
  if (!update_starts_first) extensions->start_extension_by_id("x");

  ASSERT_TRUE(wait_starts("b", 2));
  ASSERT_TRUE(wait_starts("x", 1));
  // The next update's stop must leave no copy of either behind.
  extensions->stop_extension("b");
  extensions->stop_extension("x");
  EXPECT_EQ(extensions->running_count(), 0u) << "a copy outlived its stop";
  extensions->stop_all_extensions();
  EXPECT_EQ(runs("b"), (std::vector<std::string>{"start 1.0.0", "stop 1.0.0", "start 2.0.0", "stop 2.0.0"}));
  EXPECT_EQ(runs("x"), (std::vector<std::string>{"start 2.0.0", "stop 2.0.0"}));
  EXPECT_EQ(capture_log().count("[extensions] [x] Already running, skipping start"), 1u);
}

INSTANTIATE_TEST_SUITE_P(UpdateStartsFirstOrLast, StartUpDuringAnUpdate, ::testing::Bool());

}  // namespace
}  // namespace extension_test
