// Runner demand and lifecycle through the device manager: sources start and stop runners, a stop
// joins the thread, a failed write ends a runner and it comes back after its back-off.

#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/thread_name.h"
#include "manager/layout/tree.h"
#include "manager/runner/ops.h"
#include "manager_runner_fixture.h"

namespace manager::runner {
namespace {

using namespace std::chrono_literals;
using runner_test::eventually;
using runner_test::output;

class LifecycleTest : public runner_test::RunnerManagerTest {
 protected:
  LifecycleTest() { log = attach("COM1", {output("a", 4), output("b", 4)}); }
  std::shared_ptr<runner_test::ControllerLog> log;
};

TEST_F(LifecycleTest, EffectDemandStartsTheRunnerAndItsEndJoinsTheThread) {
  EXPECT_EQ(runner_of("COM1"), nullptr);
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
  auto status = runner_of("COM1");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(log->wait_frames(2));
  EXPECT_TRUE(eventually([&] {
    for (const auto& [name, payload] : emitter->take()) {
      if (name == "device-led-update" && payload["colors"].size() == 8) return true;
    }
    return false;
  }));
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), std::nullopt, emitter));
  EXPECT_EQ(runner_of("COM1"), nullptr);
  EXPECT_TRUE(status->ended.load()) << "the stop returned only after the thread ended";
  EXPECT_FALSE(status->write_failed.load());
}

TEST_F(LifecycleTest, StopAsksTheRunningEffectToStopBeforeJoining) {
  auto script = catalog->add("stuck");
  std::atomic<bool> entered{false};
  // A tick that returns only once its effect is asked to stop, like a script in an endless loop.
  script->paint = [&entered, stops = &script->stop_requests](plugin::effect::EffectTime, std::span<uint8_t>) {
    entered.store(true);
    while (stops->load() == 0) std::this_thread::yield();
  };
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "stuck", emitter));
  auto status = runner_of("COM1");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), std::nullopt, emitter));
  EXPECT_EQ(runner_of("COM1"), nullptr);
  EXPECT_TRUE(status->ended.load());
  EXPECT_GE(script->stop_requests.load(), 1);
}

// A device slow to take its frame (a hook cut only at its time limit, a serial read with a long
// time-out) holds its controller; device records must not wait for it.
TEST_F(LifecycleTest, DeviceRecordsDoNotWaitForAFrameBeingWritten) {
  std::mutex mutex;
  std::condition_variable changed;
  bool writing = false;
  bool release = false;
  std::atomic<bool> written{false};
  // The write holds its controller until the test lets it go (the guard only ends a hang).
  log->on_update = [&] {
    std::unique_lock lock(mutex);
    writing = true;
    changed.notify_all();
    changed.wait_for(lock, test_support::kHangGuard, [&] { return release; });
    written = true;
  };
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, test_support::kHangGuard, [&] { return writing; }));
  }
  auto listed = manager->list_devices();
  auto one = manager->get_device("COM1");
  // Records that waited for the controller would come only once the write gave up.
  EXPECT_FALSE(written.load()) << "the records waited for the frame being written";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["model"], "Strip");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)["active_controller_id"], "controller.acme");
  // The runner goes before the hook's state does.
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), std::nullopt, emitter));
}

// Thread lists and crash reports show which device a runner thread renders.
TEST_F(LifecycleTest, RunnerThreadIsNamedAfterItsPort) {
  struct Case {
    std::string port;
    std::string given;   // what logs and crash reports show
    std::string system;  // what thread lists show: the first 15 bytes
  };
  const std::vector<Case> cases = {
      {"/dev/ttyUSB0", "frame-ttyUSB0", "frame-ttyUSB0"},
      {"linux-usb;vid=2486;pid=1211;usb=1-2;node=/dev/hidraw3", "frame-hidraw3", "frame-hidraw3"},
      {"lamp-on-the-desk", "frame-lamp-on-the-desk", "frame-lamp-on-t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto device = attach(c.port, {output("a", 2)});
    std::mutex mutex;
    std::string given;
    std::string system;
    device->on_update = [&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      given = common::given_thread_name();
      system = name;
    };
    ASSERT_TRUE(set_scope_effect(*manager, at(c.port), "red", emitter));
    ASSERT_TRUE(device->wait_frames(1));
    ASSERT_TRUE(set_scope_effect(*manager, at(c.port), std::nullopt, emitter));
    device->on_update = nullptr;
    std::lock_guard lock(mutex);
    EXPECT_EQ(given, c.given);
    EXPECT_EQ(system, c.system);
  }
}

TEST_F(LifecycleTest, EachDemandSourceKeepsARunner) {
  struct Case {
    const char* name;
    std::function<void()> demand;
    std::function<void()> release;
  };
  const uint64_t led[] = {1};
  const std::vector<Case> cases = {
      {"switched-off output", [&] { ASSERT_TRUE(set_scope_power(*manager, at("COM1", "b"), true, emitter)); },
       [&] { ASSERT_TRUE(set_scope_power(*manager, at("COM1", "b"), false, emitter)); }},
      {"paused effect",
       [&] {
         ASSERT_TRUE(set_scope_effect(*manager, at("COM1", "a"), "red", emitter));
         ASSERT_TRUE(set_scope_mode_paused(*manager, at("COM1", "a"), true, emitter));
       },
       [&] { ASSERT_TRUE(set_scope_effect(*manager, at("COM1", "a"), std::nullopt, emitter)); }},
      {"LED locks",
       [&] {
         manager->led_locks().lock_leds("ext", "COM1", "a", led, Color{1, 2, 3});
       },
       [&] { manager->led_locks().unlock_leds("ext", "COM1", "a", led); }},
  };
  for (const auto& c : cases) {
    c.demand();
    EXPECT_NE(runner_of("COM1"), nullptr) << c.name;
    c.release();
    EXPECT_EQ(runner_of("COM1"), nullptr) << c.name;
  }
}

TEST_F(LifecycleTest, EffectUnknownToTheCatalogDemandsNothing) {
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "blue", emitter));
  ASSERT_NE(runner_of("COM1"), nullptr);
  catalog->remove("blue");
  ASSERT_TRUE(refresh_device_runner(*manager, "COM1", emitter));
  EXPECT_EQ(runner_of("COM1"), nullptr);
}

TEST_F(LifecycleTest, SynchronisingTwiceKeepsOneRunnerAndUnknownPortsAreRefused) {
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
  auto first = runner_of("COM1");
  ASSERT_TRUE(refresh_device_runner(*manager, "COM1", emitter));
  ASSERT_TRUE(refresh_device_runner(*manager, "COM1", emitter));
  EXPECT_EQ(runner_of("COM1"), first);
  auto missing = refresh_device_runner(*manager, "COM9", emitter);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Device not found");
}

TEST_F(LifecycleTest, RunnerEndedByAFailedWriteWaitsOutItsBackOff) {
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
  auto first = runner_of("COM1");
  {
    std::lock_guard lock(log->mutex);
    log->fail_updates = "device unplugged";
  }
  ASSERT_TRUE(eventually([&] { return first->ended.load(); }));
  EXPECT_TRUE(first->write_failed.load());
  // The back-off of this manager is an hour: a scope change leaves the ended runner in place.
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "blue", emitter));
  EXPECT_EQ(runner_of("COM1"), first);
  EXPECT_TRUE(restart_failed_runners(*manager, emitter).restarted.empty());
  // A restart after a plugin reload replaces it at once.
  {
    std::lock_guard lock(log->mutex);
    log->fail_updates.reset();
  }
  restart_runners_after_plugin_reload(*manager, emitter);
  auto second = runner_of("COM1");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->ended.load());
}

TEST_F(LifecycleTest, FailedRunnerIsRestartedByTheNextScopeChangeOrThePeriodicCheck) {
  manager.reset();
  manager = make_manager(std::chrono::nanoseconds(0));
  log = attach("COM2", {output("a", 4)});
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2"), "red", emitter));
  auto fail_and_wait = [&](const std::shared_ptr<const RunnerStatus>& status) {
    {
      std::lock_guard lock(log->mutex);
      log->fail_updates = "write timed out";
    }
    ASSERT_TRUE(eventually([&] { return status->ended.load(); }));
    std::lock_guard lock(log->mutex);
    log->fail_updates.reset();
  };
  auto first = runner_of("COM2");
  fail_and_wait(first);
  ASSERT_TRUE(set_scope_mode_paused(*manager, at("COM2"), false, emitter));
  auto second = runner_of("COM2");
  ASSERT_NE(second, first);
  const size_t before = log->frame_count();
  EXPECT_TRUE(log->wait_frames(before + 2)) << "the device gets frames again";

  fail_and_wait(second);
  {
    RunnerWatchdog watchdog(manager, emitter, std::chrono::milliseconds(5));
    ASSERT_TRUE(eventually([&] { return runner_of("COM2") != second; }));
  }
  EXPECT_FALSE(runner_of("COM2")->ended.load());
  EXPECT_GE(manager_test::capture_log().count("[runner] Restarting device runner after a failed write"), 2u);
}

// The restart back-off doubles with each quick failure but stops growing at four times the first
// (a second by default). The runner clock is pushed instead of waited for: with a first back-off
// of an hour, only a runner restarted within the longest back-off lights the device again.
TEST_F(LifecycleTest, DeviceLightsWithinTheLongestBackOffAfterALongWriteFaultClears) {
  const auto first_backoff = std::chrono::hours(1);
  manager.reset();
  manager = make_manager(first_backoff);
  log = attach("COM2", {output("a", 4)});
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2"), "red", emitter));
  ASSERT_TRUE(log->wait_frames(1));
  RunnerWatchdog watchdog(manager, emitter, 5ms);
  {
    std::lock_guard lock(log->mutex);
    log->fail_updates = "hid_write failed";
  }
  // The fault clears at the worst moment: just after a retry failed, once the fault has lasted
  // long enough (three retries) for the back-off to have grown as far as it goes.
  ASSERT_TRUE(eventually([&] {
    auto status = runner_of("COM2");
    if (status && status->ended.load() &&
        manager_test::capture_log().count("[runner] Restarting device runner after a failed write") >= 3) {
      return true;
    }
    clock->push(first_backoff * 4);
    return false;
  }));
  const size_t before = log->frame_count();
  {
    std::lock_guard lock(log->mutex);
    log->fail_updates.reset();
  }
  clock->push(first_backoff * 4);
  EXPECT_TRUE(log->wait_frames(before + 1)) << "the device stayed dark after the fault cleared";
}

TEST_F(LifecycleTest, RunnerOfAPortThatHungUpIsNotRestartedButReportedGone) {
  manager.reset();
  manager = make_manager(std::chrono::nanoseconds(0));
  log = attach("COM2", {output("a", 4)});
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2"), "red", emitter));
  auto first = runner_of("COM2");
  {
    std::lock_guard lock(log->mutex);
    log->fail_updates = "Input/output error";
    log->port_gone = true;
  }
  ASSERT_TRUE(eventually([&] { return first->ended.load(); }));
  auto pass = restart_failed_runners(*manager, emitter);
  EXPECT_TRUE(pass.restarted.empty());
  EXPECT_EQ(pass.gone, (std::vector<std::string>{"COM2"}));
  EXPECT_EQ(runner_of("COM2"), first);

  std::promise<std::vector<std::string>> reported;
  RunnerWatchdog watchdog(manager, emitter, 5ms, [&, once = std::make_shared<std::once_flag>()](const auto& gone) {
    std::call_once(*once, [&] { reported.set_value(gone); });
  });
  auto future = reported.get_future();
  ASSERT_EQ(future.wait_for(test_support::kHangGuard), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<std::string>{"COM2"}));
}

TEST_F(LifecycleTest, PluginReloadRestartsOnlyWhatIsStillDemanded) {
  auto other = attach("COM2", {output("a", 4)});
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2"), "blue", emitter));
  auto one = runner_of("COM1");
  auto two = runner_of("COM2");
  catalog->remove("blue");
  restart_runners_after_plugin_reload(*manager, emitter);
  EXPECT_TRUE(one->ended.load());
  EXPECT_TRUE(two->ended.load());
  ASSERT_NE(runner_of("COM1"), nullptr);
  EXPECT_NE(runner_of("COM1"), one);
  EXPECT_EQ(runner_of("COM2"), nullptr);
}

// An update of an effect plugin switches its effect off while the files change, then on again:
// the device that runs it loses its runner at the first reload and must get one back at the
// second, not only at its next scope change.
TEST_F(LifecycleTest, AnEffectBackAfterAReloadGetsItsRunnerAgain) {
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "blue", emitter));
  catalog->remove("blue");
  restart_runners_after_plugin_reload(*manager, emitter);
  EXPECT_EQ(runner_of("COM1"), nullptr);
  catalog->add("blue", {{"speed", 1}, {"hue", 0}});
  restart_runners_after_plugin_reload(*manager, emitter);
  ASSERT_NE(runner_of("COM1"), nullptr);
  const size_t before = log->frame_count();
  EXPECT_TRUE(log->wait_frames(before + 2)) << "the device gets frames again";
}

TEST_F(LifecycleTest, ExpiringPreviewStopsItsOwnRunnerWithoutWaitingForItself) {
  ASSERT_TRUE(begin_led_edit_preview(*manager, "COM1", "a", "s1"));
  auto status = runner_of("COM1");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(log->wait_frames(1));
  clock->push(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return runner_of("COM1") == nullptr; }));
  ASSERT_TRUE(eventually([&] { return status->ended.load(); }));
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->led_counts.back(), (std::pair<std::string, uint64_t>{"a", 4}));
}

TEST_F(LifecycleTest, StopWhileThePreviewRunnerWaitsForTheMapDoesNotDeadlock) {
  ASSERT_TRUE(begin_led_edit_preview(*manager, "COM1", "a", "s1"));
  ASSERT_TRUE(log->wait_frames(1));
  auto status = runner_of("COM1");
  {
    // Hold the map while the runner's preview expires, then stop the runner with the map held.
    auto devices = manager->lock_devices();
    clock->push(std::chrono::seconds(6));
    // Once the session is gone the runner is inside the store's notification, wanting the map.
    ASSERT_TRUE(eventually([&] { return !manager->edit_previews().active_colors("COM1", "a"); }));
    stop_device_runner(devices->find("COM1")->second);
  }
  EXPECT_TRUE(status->ended.load());
  EXPECT_EQ(manager_test::capture_log().count("[preview] Failed to refresh runner state"), 1u);
}

// Holds every emit until released, so a change notification can be kept running.
class GateEmitter final : public events::EventEmitter {
 public:
  void emit(std::string_view, nlohmann::json) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::kHangGuard, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// A thread that records when its work has returned; joined only when it did, so a deadlocked
// thread fails the test instead of hanging it.
class Worker {
 public:
  explicit Worker(std::function<void()> work)
      : thread_([done = done_, work = std::move(work)] {
          work();
          done->store(true);
        }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    if (done_->load()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  bool finishes() {
    return eventually([&] { return done_->load(); });
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

TEST_F(LifecycleTest, LastReferenceDroppedDuringANotificationStopsEveryRunner) {
  attach("COM2", {output("c", 4)});
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2"), "red", emitter));
  const auto first = runner_of("COM1");
  const auto second = runner_of("COM2");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  auto gate = std::make_shared<GateEmitter>();
  manager->watch_led_locks(gate);
  auto locks = manager->led_locks_ptr();
  std::weak_ptr<DeviceManager> watched = manager;

  // An extension locks LEDs; its notification is held open while it announces the change.
  Worker locker([locks] {
    const uint64_t led[] = {0};
    locks->lock_leds("ext", "COM1", "a", led, Color{1, 2, 3});
  });
  ASSERT_TRUE(gate->wait_entered());

  // The last outside reference goes while the notification runs.
  const long before = watched.use_count();
  Worker dropper([held = std::move(manager)]() mutable { held.reset(); });
  ASSERT_TRUE(eventually([&] { return watched.use_count() < before; }));
  gate->open();

  EXPECT_TRUE(locker.finishes()) << "the notification never returned";
  EXPECT_TRUE(dropper.finishes()) << "dropping the manager never returned";
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(eventually([&] { return first->ended.load() && second->ended.load(); }))
      << "a runner outlived its manager";
}

TEST_F(LifecycleTest, RemovalWaitsForARunnerStuckInAWriteWithTheMapReleased) {
  attach("COM2", {output("c", 4)});
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
  ASSERT_TRUE(log->wait_frames(1));
  const auto status = runner_of("COM1");
  ASSERT_NE(status, nullptr);
  // The device stops taking frames: the runner's next write does not return until released.
  auto held = std::make_shared<GateEmitter>();
  {
    std::lock_guard lock(log->mutex);
    log->on_update = [held] { held->emit("write", nullptr); };
  }
  ASSERT_TRUE(held->wait_entered());

  Worker remover([this] { devices::remove_controller_candidate(*manager, "COM1", emitter); });
  ASSERT_TRUE(eventually([&] { return !status->running.load(); }));
  // While the removal waits for the runner, every other request still gets the map.
  EXPECT_TRUE(eventually([&] {
    auto devices = manager->try_lock_devices();
    return devices && !(*devices)->contains("COM1") && (*devices)->contains("COM2");
  })) << "the removal held the device map while joining the runner";
  EXPECT_FALSE(status->ended.load());

  held->open();
  EXPECT_TRUE(remover.finishes());
  EXPECT_TRUE(status->ended.load()) << "the removal returned before its runner ended";
}

// A call into an effect that no stop reaches, like a C function that backtracks for minutes: it
// returns only once the test lets it go (or after a minute, so a failing test still ends).
struct StuckCall {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  void hold() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, test_support::kHangGuard, [&] { return released; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, test_support::kHangGuard, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// The first tick of the effect waits in the call, then paints blue; every later tick paints green.
auto stuck_then_green(std::shared_ptr<StuckCall> call) {
  return
      [call, first = std::make_shared<std::atomic<bool>>(true)](plugin::effect::EffectTime, std::span<uint8_t> frame) {
        const bool stuck = first->exchange(false);
        if (stuck) call->hold();
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = i % 3 == (stuck ? 2u : 1u) ? 255 : 0;
      };
}

bool any_blue(const std::vector<resource::controller::Frame>& frames) {
  for (const auto& frame : frames) {
    for (const auto& [output, colours] : frame) {
      for (size_t i = 2; i < colours.size(); i += 3) {
        if (colours[i] != 0) return true;
      }
    }
  }
  return false;
}

class StuckRunnerTest : public runner_test::RunnerManagerTest {
 protected:
  static constexpr auto kGrace = 200ms;

  // A fresh manager and device whose runner is stuck in the first tick of its effect.
  void start_stuck(std::chrono::nanoseconds grace = kGrace) {
    manager.reset();
    manager_test::capture_log().take();
    call = std::make_shared<StuckCall>();
    catalog->add("stuck")->paint = stuck_then_green(call);
    manager = make_manager(std::chrono::hours(1), grace);
    log = attach("COM1", {output("a", 4)});
    ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "stuck", emitter));
    stuck = runner_of("COM1");
    ASSERT_NE(stuck, nullptr);
    ASSERT_TRUE(call->wait_entered());
  }

  // Lets the stuck call return; the thread left behind ends then without writing its frame.
  void release_and_expect_quiet_end() {
    call->release();
    ASSERT_TRUE(eventually([&] { return stuck->end.finished(); })) << "the thread left behind never ended";
    EXPECT_EQ(left_behind->running(), 0u);
    std::lock_guard lock(log->mutex);
    EXPECT_FALSE(any_blue(log->frames)) << "the thread left behind wrote its frame";
  }

  std::shared_ptr<StuckCall> call;
  std::shared_ptr<runner_test::ControllerLog> log;
  std::shared_ptr<const RunnerStatus> stuck;
};

TEST_F(StuckRunnerTest, EveryStopGivesUpOnARunnerStuckInOneCall) {
  struct Case {
    const char* name;
    std::function<void()> stop;
    bool new_runner;
  };
  const std::vector<Case> cases = {
      {"effect switched off", [this] { ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), std::nullopt, emitter)); },
       false},
      // The device still shows the effect: a new runner takes it over.
      {"plugin reload", [this] { restart_runners_after_plugin_reload(*manager, emitter); }, true},
      {"candidate removed",
       [this] { EXPECT_TRUE(devices::remove_controller_candidate(*manager, "COM1", emitter).has_value()); }, false},
      {"shutdown", [this] { stop_all_runners(*manager); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_stuck();
    Worker stopper(c.stop);
    ASSERT_TRUE(stopper.finishes()) << "the stop waited for the stuck call";
    EXPECT_TRUE(stuck->abandoned.load());
    EXPECT_EQ(left_behind->running(), 1u);
    EXPECT_EQ(
        manager_test::capture_log().count("[runner] Device runner did not stop in time; its thread is left behind"),
        1u);
    auto now = runner_of("COM1");
    EXPECT_EQ(now != nullptr, c.new_runner);
    EXPECT_NE(now, stuck);
    if (std::string_view(c.name) == "candidate removed") {
      // The thread given up on holds the controller no longer: it went with its candidate (and
      // with it the log the scripted controller shares), so the port is free for a new one.
      EXPECT_EQ(log.use_count(), 1);
    }
    release_and_expect_quiet_end();
    if (c.new_runner) {
      const size_t before = log->frame_count();
      EXPECT_TRUE(log->wait_frames(before + 2)) << "the new runner drives the device";
    }
  }
}

// A change made while a frame is stuck shows on a new runner: at once when the frame has outlasted
// the grace, else at the periodic check once it has. Without a change the check leaves a stuck
// runner alone: a new one would only get stuck in the same call again.
TEST_F(StuckRunnerTest, AChangeMadeWhileAFrameIsStuckShowsOnANewRunner) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds grace;
    bool wait_out_grace;
  };
  for (const auto& c : {Case{"change after the grace", kGrace, true}, Case{"change within the grace", 1s, false}}) {
    SCOPED_TRACE(c.name);
    start_stuck(c.grace);
    if (c.wait_out_grace) {
      ASSERT_TRUE(eventually([&] { return stuck->stuck(std::chrono::steady_clock::now(), c.grace); }));
      EXPECT_TRUE(restart_failed_runners(*manager, emitter).restarted.empty());
      EXPECT_EQ(runner_of("COM1"), stuck);
    }
    ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
    if (c.wait_out_grace) {
      EXPECT_NE(runner_of("COM1"), stuck) << "a stuck runner was kept by the change";
    } else {
      EXPECT_EQ(runner_of("COM1"), stuck);
      EXPECT_TRUE(stuck->changed_while_busy.load());
      ASSERT_TRUE(eventually([&] {
        auto pass = restart_failed_runners(*manager, emitter);
        return pass.restarted == std::vector<std::string>{"COM1"};
      }));
    }
    EXPECT_TRUE(stuck->abandoned.load());
    EXPECT_EQ(manager_test::capture_log().count("[runner] Device runner stuck in a frame; starting a new one"), 1u);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(log->mutex);
      return !log->frames.empty() && log->frames.back()[0].second[0] == 255;
    })) << "the new runner shows the new effect";
    release_and_expect_quiet_end();
  }
}

// The one serial port of the stuck device's strip: a rescan finds it there and makes no controller
// for it (nothing could open a port still held).
class PortStillThere final : public inventory::PortInventory {
 public:
  std::vector<inventory::DiscoveredPort> enumerate_ports() const override {
    return {inventory::DiscoveredPort{inventory::DiscoveredPort::Kind::Serial, "COM1"}};
  }
  std::vector<std::unique_ptr<resource::controller::Controller>> create_controllers(
      const std::vector<inventory::DiscoveredPort>&, const std::set<std::string>&) const override {
    return {};
  }
};

// A hook of the controller's plugin stuck in one call (a C function in on_tick) keeps the
// controller's lock, and the controller its port, for good. The periodic check gives the runner up
// once the call has outlasted its limit and grace, says so once with plugin, hook and port, as
// does the hold of the plugin's version, and the device record tells; no runner is started for the
// device again, and a rescan keeps it.
TEST_F(StuckRunnerTest, AControllerHookStuckInOneCallHoldsItsDeviceUntilRestart) {
  manager = make_manager(std::chrono::hours(1), kGrace);
  manager_test::capture_log().take_entries();
  call = std::make_shared<StuckCall>();
  log = attach("COM1", {output("a", 4)});
  {
    auto plugin = std::make_shared<const common::PluginRef>(common::PluginRef{"acme.strip", "2.1.0", "COM1"});
    std::lock_guard lock(log->mutex);
    log->on_update = [call = call, plugin] {
      common::PluginCallScope mark(plugin, "on_tick", 50ms, 100ms);
      call->hold();
    };
  }
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
  stuck = runner_of("COM1");
  ASSERT_NE(stuck, nullptr);
  ASSERT_TRUE(call->wait_entered());

  ASSERT_TRUE(eventually([&] {
    (void)restart_failed_runners(*manager, emitter);
    return runner_of("COM1") == nullptr;
  })) << "the runner stuck in on_tick was never given up";
  EXPECT_TRUE(stuck->abandoned.load());
  EXPECT_EQ(left_behind->running(), 1u);
  EXPECT_TRUE(left_behind->holds("acme.strip", "2.1.0"));
  const std::string line =
      "[runner] Controller plugin hook does not return; its thread is left behind and the port stays held until "
      "Core restarts";
  const std::string hold =
      "[plugins] Plugin is stuck in a call that does not return; it is not started again until Core restarts or "
      "another version of it is installed; its port stays held until Core restarts";
  std::vector<manager_test::CaptureLog::Entry> lines;
  for (auto& entry : manager_test::capture_log().take_entries()) {
    if (entry.message == line || entry.message == hold) lines.push_back(std::move(entry));
  }
  ASSERT_EQ(lines.size(), 2u);
  for (auto& said : lines) {
    SCOPED_TRACE(said.message);
    EXPECT_EQ(said.level, logger::Level::Warn);
    EXPECT_EQ(said.fields["plugin"], "acme.strip");
    EXPECT_EQ(said.fields["hook"], "on_tick");
    EXPECT_EQ(said.fields["port"], "COM1");
  }
  EXPECT_EQ(lines[0].message, line);
  EXPECT_EQ(lines[1].message, hold);

  auto state = [&] {
    auto record = manager->get_device("COM1");
    return record.ok() ? record->value("state", "<none>") : "<no device>";
  };
  EXPECT_EQ(state(), "stuck");
  // Neither a change nor the periodic check starts a runner that would wait for the held lock.
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "blue", emitter));
  (void)restart_failed_runners(*manager, emitter);
  EXPECT_EQ(runner_of("COM1"), nullptr);
  PortStillThere ports;
  (void)devices::rescan_controllers(*manager, ports, true, false, emitter);
  EXPECT_EQ(state(), "stuck") << "the rescan let the device go";

  release_and_expect_quiet_end();
}

// A runner given up inside a call of its controller before the controller's plugin marked a call
// of its own (here the controller waits before it would call its hook) is about to drive the port:
// it holds the plugin's version and port until it ends, so no scan opens a new instance there
// meanwhile.
TEST_F(StuckRunnerTest, ARunnerGivenUpInItsControllerBeforeTheHookHoldsThePort) {
  manager = make_manager(std::chrono::hours(1), kGrace);
  call = std::make_shared<StuckCall>();
  log = attach("COM1", {output("a", 4)});
  {
    std::lock_guard lock(log->mutex);
    log->driving_plugin = std::make_shared<const common::PluginRef>(common::PluginRef{"acme.strip", "2.1.0", "COM1"});
    log->on_update = [call = call] { call->hold(); };
  }
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
  stuck = runner_of("COM1");
  ASSERT_NE(stuck, nullptr);
  ASSERT_TRUE(call->wait_entered());

  Worker stopper([this] { ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), std::nullopt, emitter)); });
  ASSERT_TRUE(stopper.finishes()) << "the stop waited for the stuck call";
  EXPECT_TRUE(stuck->abandoned.load());
  EXPECT_EQ(left_behind->running(), 1u);
  const auto holder = left_behind->holding_port("COM1");
  ASSERT_TRUE(holder.has_value()) << "the thread inside the controller holds no port";
  EXPECT_EQ(holder->plugin->id, "acme.strip");
  EXPECT_TRUE(left_behind->holds("acme.strip", "2.1.0"));

  call->release();
  ASSERT_TRUE(eventually([&] { return stuck->end.finished(); })) << "the thread left behind never ended";
  EXPECT_FALSE(left_behind->holding_port("COM1")) << "a thread that ended keeps no port";
}

}  // namespace
}  // namespace manager::runner
