#pragma once
// A device manager whose devices are scripted controllers, with the scripted effect catalog, a
// recording telemetry, and a runner clock that runs in real time but can be pushed ahead (so idle
// edit previews expire without waiting).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "manager/devices.h"
#include "manager/manager_fixture.h"
#include "manager/runner/runner.h"
#include "runner_fixture.h"
#include "support/eventually.h"

namespace runner_test {

class OffsetClock final : public manager::runner::RunnerClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load()); }
  void sleep_until(Instant deadline) override {
    std::this_thread::sleep_until(deadline - std::chrono::nanoseconds(offset_.load()));
  }
  void yield() override { std::this_thread::yield(); }
  void push(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  std::atomic<int64_t> offset_{0};
};

using test_support::eventually;

inline resource::controller::ControllerOutput output(std::string id, uint64_t leds, bool editable = true) {
  resource::controller::ControllerOutput out;
  out.id = std::move(id);
  out.name = out.id;
  out.output_type = manager::SegmentType::Linear;
  out.leds_count = leds;
  out.capabilities = {editable, 1, 300, std::nullopt};
  return out;
}

class RunnerManagerTest : public ::testing::Test {
 protected:
  RunnerManagerTest() {
    manager_test::capture_log().take();
    catalog->add("red", {{"speed", 1}});
    catalog->add("blue", {{"speed", 1}, {"hue", 0}});
    manager = make_manager(std::chrono::hours(1));
  }
  ~RunnerManagerTest() override { manager.reset(); }

  std::shared_ptr<manager::DeviceManager> make_manager(
      std::chrono::nanoseconds backoff, std::chrono::nanoseconds stop_grace = manager::runner::kRunnerStopGrace) {
    manager::DeviceManagerOptions options(dir.path());
    options.catalog = catalog;
    options.telemetry = telemetry;
    options.runner_clock = clock;
    options.preview_now = [clock = clock] { return clock->now(); };
    options.runner_restart_backoff = backoff;
    options.runner_stop_grace = stop_grace;
    options.left_behind = left_behind;
    auto made = std::make_shared<manager::DeviceManager>(std::move(options));
    made->watch_led_locks(emitter);
    made->watch_edit_previews(emitter);
    return made;
  }

  // Attaches a scripted controller; gives the log the test watches.
  std::shared_ptr<ControllerLog> attach(const std::string& port,
                                        std::vector<resource::controller::ControllerOutput> outputs) {
    auto log = std::make_shared<ControllerLog>();
    log->outputs = std::move(outputs);
    auto attached = manager::devices::attach_controller(*manager, std::make_unique<ScriptedController>(port, log),
                                                        manager::CandidateKind::Probed);
    EXPECT_TRUE(attached.has_value());
    return log;
  }

  // The status of the port's runner, or null when it has none.
  std::shared_ptr<const manager::runner::RunnerStatus> runner_of(const std::string& port) {
    auto devices = manager->lock_devices();
    auto it = devices->find(port);
    if (it == devices->end() || !it->second.runner) return nullptr;
    return it->second.runner->shared_status();
  }

  void with_state(const std::string& port, const std::function<void(manager::DeviceScopeState&)>& fn) {
    auto devices = manager->lock_devices();
    auto& device = devices->find(port)->second;
    std::lock_guard lock(device.settings->mutex);
    fn(device.settings->state);
  }

  bool saved(const std::string& port) {
    return std::filesystem::exists(dir.path() / "devices" / ("Acme-Strip-" + port + ".json"));
  }

  static manager::Scope at(std::string port, std::optional<std::string> output = std::nullopt,
                           std::optional<std::string> segment = std::nullopt) {
    return manager::Scope{std::move(port), std::move(output), std::move(segment)};
  }

  test_support::TempDir dir;
  std::shared_ptr<ScriptedCatalog> catalog = std::make_shared<ScriptedCatalog>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<OffsetClock> clock = std::make_shared<OffsetClock>();
  std::shared_ptr<manager_test::RecordingEmitter> emitter = std::make_shared<manager_test::RecordingEmitter>();
  std::shared_ptr<common::LeftBehindThreads> left_behind = std::make_shared<common::LeftBehindThreads>();
  std::shared_ptr<manager::DeviceManager> manager;
};

}  // namespace runner_test
