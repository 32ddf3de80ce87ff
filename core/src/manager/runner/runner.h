#pragma once
// The device side of the frame runners: the handle of a device's runner, the runner demand, and
// the calls with which the manager starts, refreshes, restarts and stops runners. A device has at
// most one runner, and only while something needs frames; all creation and removal happens under
// the device-map lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/left_behind.h"
#include "common/result.h"
#include "events/event.h"
#include "manager/runner/demand.h"
#include "manager/runner/effect_stop.h"
#include "manager/scope_state.h"
#include "resource/controller/controller.h"

namespace manager {
class DeviceManager;
struct LogicalDevice;
using DeviceMap = std::map<std::string, LogicalDevice, std::less<>>;
}  // namespace manager

namespace manager::runner {

// How long a stop waits for a runner thread before it gives the thread up. A stop cuts every call
// into plugin code on the thread at once; a thread that is still busy after this is stuck in one
// call that no interrupt reaches (a C function, a finalizer).
inline constexpr std::chrono::milliseconds kRunnerStopGrace = ::common::kStuckGrace;

// What a runner thread shares with its handle.
struct RunnerStatus {
  using Clock = std::chrono::steady_clock;

  std::atomic<bool> running{true};  // cleared to stop the thread
  std::atomic<bool> ended{false};   // the thread's loop has returned
  std::atomic<bool> write_failed{false};
  std::atomic<bool> port_gone{false};  // the failed write found the port gone for good
  std::atomic<uint64_t> frames_written{0};
  std::atomic<int64_t> ended_at_ns{0};  // runner-clock instant of the end, since the clock's epoch
  EffectStopList effects;               // the thread's effects, asked to stop before a join
  // Given up on by its stopper: the thread writes nothing more to its controller.
  std::atomic<bool> abandoned{false};
  // Steady-clock instant (since the epoch) at which the thread began its frame in progress, or its
  // final clean-up; 0 while it waits between frames.
  std::atomic<int64_t> busy_since_ns{0};
  // The settings changed while a frame was in progress: a runner that turns out stuck in that
  // frame is replaced, so the change shows.
  std::atomic<bool> changed_while_busy{false};
  // The thread is in a call of its controller (which may run the controller plugin's hooks).
  std::atomic<bool> in_controller_call{false};
  // The thread's very last step, after everything it held is released; it also tells which
  // plugin call the thread is in.
  ::common::FinishLatch end;

  // The thread begins a frame (or its clean-up), on the real clock whatever the runner clock is;
  // and is done with it.
  void begin_busy();
  void end_busy();
  // Whether the thread has been busy with one frame (or its clean-up) for `grace` or longer.
  bool stuck(Clock::time_point now, Clock::duration grace) const;
  // The call of the controller's plugin the thread is in when that has run past its limit and
  // grace: it will not return, and it keeps the controller with its port.
  std::optional<::common::PluginCall> stuck_controller_call(Clock::time_point now) const;

  // The controller the thread writes to. The thread takes a reference for each use only, so a
  // stopper that gives it up can take the controller away (null): a thread stuck in an effect then
  // no longer holds its device open.
  std::shared_ptr<resource::controller::LockedController> controller() const;
  void set_controller(std::shared_ptr<resource::controller::LockedController> controller);

 private:
  mutable std::mutex controller_mutex_;
  std::shared_ptr<resource::controller::LockedController> controller_;
};

// What bounds the stop of a runner: the grace, and where a thread given up on is counted.
struct RunnerStopBound {
  std::chrono::nanoseconds grace = kRunnerStopGrace;
  std::shared_ptr<::common::LeftBehindThreads> left_behind;
};

// One device's runner: its status (shared with the thread) and the thread.
class RunnerHandle {
 public:
  // `restart_failures`: how many runners of this device in a row ended soon after starting
  // because a controller write failed; it sets the back-off of the next restart.
  RunnerHandle(std::string port, std::shared_ptr<RunnerStatus> status, std::thread thread, RunnerStopBound bound,
               uint32_t restart_failures = 0);
  RunnerHandle(const RunnerHandle&) = delete;
  RunnerHandle& operator=(const RunnerHandle&) = delete;
  ~RunnerHandle();

  // Clears the flag, asks the thread's effects to stop (a call into one that does not return by
  // itself ends) and joins the thread, waiting at most the grace; from the runner's own thread it
  // only clears the flag and lets the thread go, so a runner never waits for itself.
  void stop();
  // The same, waiting until `deadline` at the latest. A thread that has not ended by then is given
  // up: it is left behind (counted, detached), writes nothing more, and the device is free for a
  // new runner. True when it was given up inside a call of its controller, which then keeps the
  // controller and its port. A thread given up anywhere in a call of a plugin's controller
  // holds that plugin and its port in `left_behind` until it ends.
  bool stop_until(std::chrono::steady_clock::time_point deadline);
  // The first half of stop: the flag and the effects, without waiting for the thread.
  void request_stop();

  const RunnerStatus& status() const { return *status_; }
  std::shared_ptr<const RunnerStatus> shared_status() const { return status_; }
  // The thread returned by itself after a failed controller write.
  bool ended_by_failure() const { return status_->ended.load() && status_->write_failed.load(); }
  uint32_t restart_failures() const { return restart_failures_; }
  std::chrono::nanoseconds grace() const { return bound_.grace; }
  // Busy with one frame (or its clean-up) for the grace or longer.
  bool stuck() const;
  // The device's settings changed: remembered while a frame is in progress, so that a runner
  // stuck in that frame is replaced.
  void note_change();

 private:
  std::string port_;
  std::shared_ptr<RunnerStatus> status_;
  std::thread thread_;
  RunnerStopBound bound_;
  uint32_t restart_failures_ = 0;
};

// The name of a device's runner thread: "frame-" and the last part of its port after a '/'
// ("frame-ttyUSB0", "frame-hidraw3"), so that thread lists and crash reports tell the runners
// apart from each other and from the runtime's workers. The system keeps its first 15 bytes.
std::string runner_thread_name(std::string_view port);

// Whether any source, asked in order, wants frames for the device.
bool device_needs_runner(const RunnerDemandSources& sources, std::string_view port, const DeviceScopeState& settings);
// The effect demand: some scope is switched off or has its own effect that the catalog knows.
// Pause, brightness and sources do not count.
bool effect_demands_runner(const EffectCatalog& catalog, const DeviceScopeState& settings);

// With the device map locked: stops the device's runner when nothing demands it, starts one when
// something does and none runs. A runner that ended after a failed controller write is replaced
// once its restart back-off has passed; one stuck in a frame for its stop grace is given up and
// replaced at once, unless it was stuck in its controller's plugin: the device's candidate is held
// then, and a held device gets no runner.
void sync_device_runner(DeviceManager& manager, LogicalDevice& device,
                        const std::shared_ptr<events::EventEmitter>& emitter);
// With the device map locked by the caller; "Device not found" for an unknown port.
common::Status refresh_runner_of_device(DeviceManager& manager, DeviceMap& devices, std::string_view port,
                                        const std::shared_ptr<events::EventEmitter>& emitter);
// Locks the device map and synchronises the port's runner; "Device not found" for an unknown port.
// On a runner's own thread it never waits for a map holder that is stopping this runner.
common::Status refresh_device_runner(DeviceManager& manager, std::string_view port,
                                     const std::shared_ptr<events::EventEmitter>& emitter);
// With the device map locked: stops and drops the device's runner, if any.
void stop_device_runner(LogicalDevice& device);

// Runners taken off their devices while the device map is locked and joined once it is not, so
// that no holder of the map waits for a frame stuck in a write. Declare it before the map's lock,
// so that its destructor joins after the lock is released, or call join() explicitly.
class RetiredRunners {
 public:
  RetiredRunners() = default;
  RetiredRunners(const RetiredRunners&) = delete;
  RetiredRunners& operator=(const RetiredRunners&) = delete;
  ~RetiredRunners() { join(); }

  // With the device map locked: asks the device's runner, if any, to stop and keeps it.
  void retire(LogicalDevice& device);
  // Without the device map locked: waits for the retired runners to end, side by side within one
  // grace; one that does not end by then is left behind.
  void join();

 private:
  std::vector<std::unique_ptr<RunnerHandle>> handles_;
};
// Stops every runner outside the device-map lock, then starts a runner for every device that
// demands one now (also those that had none).
void restart_runners_after_plugin_reload(DeviceManager& manager, const std::shared_ptr<events::EventEmitter>& emitter);
// Stops every runner outside the device-map lock, side by side within one grace (shutdown).
void stop_all_runners(DeviceManager& manager);
struct RestartPass {
  std::vector<std::string> restarted;  // ports whose runner was started again
  // Ports whose runner was given up in a call of the controller's plugin: the device is held.
  std::vector<std::string> held;
  // Candidate ids of controllers whose port is gone for good (a hung-up serial port): they are
  // not restarted; the caller takes them out as unplugged.
  std::vector<std::string> gone;
  // When the next ended runner's back-off passes; nothing when none waits.
  std::optional<std::chrono::steady_clock::time_point> next_due;
};
// Re-synchronises the devices whose runner ended after a failed write (each after its back-off),
// and those whose runner got stuck in a frame while their settings changed. A runner whose
// controller is stuck in a call is not restarted: no new runner could write to it. A runner stuck
// in a call of its controller's plugin past that call's limit and grace is given up, and its
// device held.
RestartPass restart_failed_runners(DeviceManager& manager, const std::shared_ptr<events::EventEmitter>& emitter);

class EffectRunnerDemand final : public RunnerDemand {
 public:
  explicit EffectRunnerDemand(std::shared_ptr<const EffectCatalog> catalog) : catalog_(std::move(catalog)) {}
  bool demands_runner(std::string_view port, const DeviceScopeState& settings) const override;

 private:
  std::shared_ptr<const EffectCatalog> catalog_;
};

// The periodic check behind restart_failed_runners: a thread that looks once per period, and
// when a back-off ends sooner, then, until it is destroyed. It keeps the manager only weakly.
class RunnerWatchdog {
 public:
  // Takes the candidate ids of controllers whose port is gone; runs on the watchdog's thread
  // without the device map held.
  using GoneHandler = std::function<void(const std::vector<std::string>& candidate_ids)>;

  RunnerWatchdog(std::weak_ptr<DeviceManager> manager, std::shared_ptr<events::EventEmitter> emitter,
                 std::chrono::milliseconds period = std::chrono::seconds(1), GoneHandler on_gone = {});
  RunnerWatchdog(const RunnerWatchdog&) = delete;
  RunnerWatchdog& operator=(const RunnerWatchdog&) = delete;
  ~RunnerWatchdog();

 private:
  void run();

  std::weak_ptr<DeviceManager> manager_;
  std::shared_ptr<events::EventEmitter> emitter_;
  std::chrono::milliseconds period_;
  GoneHandler on_gone_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace manager::runner
