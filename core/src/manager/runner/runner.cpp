#include "manager/runner/runner.h"

#include <algorithm>
#include <utility>

#include "common/thread_name.h"
#include "logger/log.h"
#include "manager/device_manager.h"
#include "manager/runner/frame_loop.h"
#include "manager/runner/ops.h"
#include "plugin/core/held.h"

namespace manager::runner {

namespace {

constexpr std::string_view kLogTarget = "core_lib::manager::runner";
// The back-off doubles with every quick failure in a row, up to 2^2 times the base: a device
// whose writes fail for a long time is tried again at least that often, so it lights soon after
// the fault clears.
constexpr uint32_t kMaxBackoffDoublings = 2;
// A runner that wrote this many frames before failing counts as having worked; the back-off of
// its device starts over.
constexpr uint64_t kHealthyFrames = 60;

// The status of the runner whose thread this is; null on every other thread.
thread_local const RunnerStatus* t_current_runner = nullptr;

int64_t to_ns(std::chrono::steady_clock::time_point instant) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
}

RunnerStopBound stop_bound(DeviceManager& manager) { return {manager.runner_stop_grace(), manager.left_behind()}; }

void start_runner(DeviceManager& manager, LogicalDevice& device, const std::shared_ptr<events::EventEmitter>& emitter,
                  uint32_t restart_failures) {
  const auto* active = device.active_candidate();
  if (active == nullptr) {
    logger::error(kLogTarget, "[runner] Device has no active controller", {{"port", device.port}});
    return;
  }
  auto status = std::make_shared<RunnerStatus>();
  RunnerContext context{
      device.port,        status,  manager.edit_previews_ptr(), device.settings,       manager.led_locks_ptr(),
      active->controller, emitter, manager.catalog_ptr(),       manager.runner_clock()};
  try {
    std::thread thread(run_device_runner, std::move(context));
    device.runner = std::make_unique<RunnerHandle>(device.port, std::move(status), std::move(thread),
                                                   stop_bound(manager), restart_failures);
  } catch (const std::system_error& error) {
    logger::error(kLogTarget, "[runner] Failed to start device runner", {{"port", device.port}, {"err", error.what()}});
  }
}

// When an ended runner's back-off passes, and how many quick failures its successor carries.
struct RestartTime {
  std::chrono::steady_clock::time_point due;
  uint32_t failures = 0;
};

RestartTime restart_time(DeviceManager& manager, const RunnerHandle& handle) {
  const auto& status = handle.status();
  const bool healthy = status.frames_written.load() >= kHealthyFrames;
  const uint32_t failures = healthy ? 0 : handle.restart_failures();
  const auto backoff = manager.runner_restart_backoff() * (int64_t{1} << std::min(failures, kMaxBackoffDoublings));
  const std::chrono::steady_clock::time_point ended{std::chrono::nanoseconds(status.ended_at_ns.load())};
  return {ended + std::chrono::duration_cast<std::chrono::steady_clock::duration>(backoff), failures + 1};
}

// Whether the device's active candidate is held by a call of its plugin that does not return.
bool held(const LogicalDevice& device) {
  const auto* active = device.active_candidate();
  return active != nullptr && active->held;
}

// Gives up the device's runner without waiting. When it was stuck in a call of its controller's
// plugin, the active candidate is held, and true is returned.
bool give_up_runner(LogicalDevice& device) {
  const bool in_controller = device.runner->stop_until(std::chrono::steady_clock::now());
  device.runner.reset();
  if (!in_controller) return false;
  if (auto active = device.candidates.find(device.active_controller_id); active != device.candidates.end()) {
    active->second.held = true;
    if (active->second.controller) active->second.controller->mark_stuck();
  }
  return true;
}

// Whether an ended runner's back-off has passed, and how many quick failures its successor carries.
std::optional<uint32_t> restart_due(DeviceManager& manager, const RunnerHandle& handle) {
  auto time = restart_time(manager, handle);
  if (manager.runner_clock()->now() < time.due) return std::nullopt;
  return time.failures;
}

}  // namespace

void RunnerStatus::begin_busy() { busy_since_ns.store(to_ns(Clock::now())); }

void RunnerStatus::end_busy() {
  busy_since_ns.store(0);
  // What comes next reads the settings afresh, with every change made until now.
  changed_while_busy.store(false);
}

bool RunnerStatus::stuck(Clock::time_point now, Clock::duration grace) const {
  const int64_t since = busy_since_ns.load();
  return since != 0 && to_ns(now) - since >= std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
}

std::optional<::common::PluginCall> RunnerStatus::stuck_controller_call(Clock::time_point now) const {
  if (!in_controller_call.load()) return std::nullopt;
  auto call = end.plugin_call();
  // Read again after the call: one that began a new call meanwhile is not stuck in it.
  if (!call || !call->stuck(now) || !in_controller_call.load()) return std::nullopt;
  return call;
}

std::shared_ptr<resource::controller::LockedController> RunnerStatus::controller() const {
  std::lock_guard lock(controller_mutex_);
  return controller_;
}

void RunnerStatus::set_controller(std::shared_ptr<resource::controller::LockedController> controller) {
  std::shared_ptr<resource::controller::LockedController> previous;
  {
    std::lock_guard lock(controller_mutex_);
    previous = std::exchange(controller_, std::move(controller));
  }
  // The last reference may release the controller, which may run plugin code: not under the lock.
}

RunnerHandle::RunnerHandle(std::string port, std::shared_ptr<RunnerStatus> status, std::thread thread,
                           RunnerStopBound bound, uint32_t restart_failures)
    : port_(std::move(port)),
      status_(std::move(status)),
      thread_(std::move(thread)),
      bound_(std::move(bound)),
      restart_failures_(restart_failures) {}

RunnerHandle::~RunnerHandle() { stop(); }

bool RunnerHandle::stuck() const { return status_->stuck(std::chrono::steady_clock::now(), bound_.grace); }

void RunnerHandle::note_change() {
  if (status_->busy_since_ns.load() != 0) status_->changed_while_busy.store(true);
}

void RunnerHandle::request_stop() {
  if (!status_) return;
  status_->running.store(false);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) status_->effects.stop_all();
}

void RunnerHandle::stop() { stop_until(std::chrono::steady_clock::now() + bound_.grace); }

bool RunnerHandle::stop_until(std::chrono::steady_clock::time_point deadline) {
  request_stop();
  if (!thread_.joinable()) return false;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return false;
  }
  if (status_->end.wait_until(deadline)) {
    thread_.join();
    return false;
  }
  std::shared_ptr<const ::common::PluginRef> driving;
  if (auto controller = status_->controller()) driving = controller->driving_plugin();
  status_->abandoned.store(true);
  // Unless the thread is writing right now, its device is released with the handle's references.
  status_->set_controller(nullptr);
  const auto in_controller = status_->stuck_controller_call(std::chrono::steady_clock::time_point::max());
  // Read after `abandoned` was set, which the thread reads after entering the call: a thread that
  // goes on into its controller is seen there, also before its plugin marked a call of its own.
  std::optional<::common::PluginCall> unmarked;
  if (driving && status_->in_controller_call.load()) {
    unmarked = ::common::PluginCall{std::move(driving), "on_tick", std::chrono::steady_clock::now()};
  }
  std::shared_ptr<const ::common::ThreadEnd> end(status_, &status_->end);
  ::common::LeftThread left{status_->end.plugin_call(), false};
  if (bound_.left_behind) {
    left = bound_.left_behind->leave(thread_, std::move(end), std::move(unmarked));
  } else {
    thread_.detach();
  }
  if (in_controller) {
    logger::warn(kLogTarget,
                 "[runner] Controller plugin hook does not return; its thread is left behind and the port stays held "
                 "until Core restarts",
                 {{"plugin", in_controller->plugin->id},
                  {"version", in_controller->plugin->version},
                  {"hook", in_controller->hook},
                  {"port", port_}});
  } else {
    logger::warn(kLogTarget, "[runner] Device runner did not stop in time; its thread is left behind",
                 {{"port", port_}});
  }
  plugin::core::report_held_plugin(left);
  return in_controller.has_value();
}

std::string runner_thread_name(std::string_view port) {
  const size_t slash = port.find_last_of('/');
  const std::string_view tail =
      slash == std::string_view::npos || slash + 1 == port.size() ? port : port.substr(slash + 1);
  return "frame-" + std::string(tail);
}

void run_device_runner(RunnerContext context) {
  common::set_thread_name(runner_thread_name(context.port));
  auto status = context.status;
  common::mark_plugin_calls_on(&status->end);
  auto clock = context.clock ? context.clock : std::make_shared<SteadyRunnerClock>();
  t_current_runner = status.get();
  set_thread_effect_stop_list(&status->effects);
  {
    auto loop = std::make_unique<DeviceFrameLoop>(std::move(context));
    try {
      loop->run();
    } catch (const std::exception& error) {
      // A failure inside a frame ends this runner only; it is treated like a failed write.
      logger::error(kLogTarget, "[runner] Device runner failed", {{"err", error.what()}});
      status->write_failed.store(true);
    }
    // Releasing the effects runs plugin code (on_shutdown, finalizers): the thread is busy until
    // that returns.
    status->begin_busy();
    loop.reset();
    status->set_controller(nullptr);
    status->end_busy();
  }
  t_current_runner = nullptr;
  set_thread_effect_stop_list(nullptr);
  status->ended_at_ns.store(to_ns(clock->now()));
  status->ended.store(true);
  // What the thread held is gone (the loop and its context); nothing it does from here on meets a
  // torn-down process.
  clock.reset();
  common::mark_plugin_calls_on(nullptr);
  status->end.finish();
}

bool device_needs_runner(const RunnerDemandSources& sources, std::string_view port, const DeviceScopeState& settings) {
  for (const auto& source : sources) {
    if (source && source->demands_runner(port, settings)) return true;
  }
  return false;
}

bool effect_demands_runner(const EffectCatalog& catalog, const DeviceScopeState& settings) {
  auto wants = [&](const ScopeSettings& scope) { return scope.power.off || scope.mode.has_known_effect(catalog); };
  if (wants(settings)) return true;
  for (const auto& output : settings.outputs) {
    if (wants(output)) return true;
    for (const auto& segment : output.segments) {
      if (wants(segment)) return true;
    }
  }
  return false;
}

bool EffectRunnerDemand::demands_runner(std::string_view, const DeviceScopeState& settings) const {
  return effect_demands_runner(*catalog_, settings);
}

void sync_device_runner(DeviceManager& manager, LogicalDevice& device,
                        const std::shared_ptr<events::EventEmitter>& emitter) {
  bool needed = false;
  {
    std::lock_guard settings(device.settings->mutex);
    needed = device_needs_runner(manager.demand_sources(), device.port, device.settings->state);
  }
  if (!needed) {
    stop_device_runner(device);
    return;
  }
  // The call that holds the controller would hold up any new runner too.
  if (held(device)) return;
  uint32_t failures = 0;
  if (device.runner) {
    if (device.runner->stuck()) {
      // A frame that outlasted the stop grace waits on a call no interrupt reaches: the change
      // shows only on a new runner. The stuck one is given up without waiting any longer.
      if (give_up_runner(device)) return;
      logger::warn(kLogTarget, "[runner] Device runner stuck in a frame; starting a new one", {{"port", device.port}});
      start_runner(manager, device, emitter, 0);
      return;
    }
    device.runner->note_change();
    if (!device.runner->ended_by_failure()) return;
    // A runner ended by a failed write would leave the device frozen while later operations
    // report success; it is replaced once its back-off has passed.
    auto due = restart_due(manager, *device.runner);
    if (!due) return;
    failures = *due;
    stop_device_runner(device);
    logger::info(kLogTarget, "[runner] Restarting device runner after a failed write",
                 {{"port", device.port}, {"attempt", uint64_t{failures}}});
  }
  start_runner(manager, device, emitter, failures);
}

common::Status refresh_runner_of_device(DeviceManager& manager, DeviceMap& devices, std::string_view port,
                                        const std::shared_ptr<events::EventEmitter>& emitter) {
  auto it = devices.find(port);
  if (it == devices.end()) return common::fail("Device not found");
  sync_device_runner(manager, it->second, emitter);
  return {};
}

common::Status refresh_device_runner(DeviceManager& manager, std::string_view port,
                                     const std::shared_ptr<events::EventEmitter>& emitter) {
  if (const RunnerStatus* self = t_current_runner) {
    // On a runner's own thread (its edit previews expired): whoever holds the map may be waiting
    // for this very runner to end, so wait only while this runner is still wanted. A runner that
    // was retired is off its device already and must not start another for it.
    while (true) {
      if (!self->running.load()) return common::fail("Runner is stopping");
      if (auto devices = manager.try_lock_devices()) return refresh_runner_of_device(manager, **devices, port, emitter);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  auto devices = manager.lock_devices();
  return refresh_runner_of_device(manager, *devices, port, emitter);
}

void stop_device_runner(LogicalDevice& device) {
  if (!device.runner) return;
  device.runner->stop();
  device.runner.reset();
}

void RetiredRunners::retire(LogicalDevice& device) {
  if (!device.runner) return;
  device.runner->request_stop();
  handles_.push_back(std::move(device.runner));
}

void RetiredRunners::join() {
  if (handles_.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + handles_.front()->grace();
  for (auto& handle : handles_) handle->stop_until(deadline);
  handles_.clear();
}

void stop_all_runners(DeviceManager& manager) {
  RetiredRunners retired;
  {
    auto devices = manager.lock_devices();
    for (auto& [port, device] : *devices) retired.retire(device);
  }
  retired.join();
}

void restart_runners_after_plugin_reload(DeviceManager& manager, const std::shared_ptr<events::EventEmitter>& emitter) {
  stop_all_runners(manager);
  // Every device is asked again, not only those that had a runner: a device whose effect was
  // switched off while its plugin's files changed lost its runner and needs one now.
  auto devices = manager.lock_devices();
  for (auto& [port, device] : *devices) sync_device_runner(manager, device, emitter);
}

RestartPass restart_failed_runners(DeviceManager& manager, const std::shared_ptr<events::EventEmitter>& emitter) {
  RestartPass pass;
  auto devices = manager.lock_devices();
  // Syncs the device and tells whether it got a new runner. The old runner's status is held
  // meanwhile: a new handle may take the old one's address, a new status never takes a held one's.
  auto restarted = [&](LogicalDevice& device) {
    const auto before = device.runner->shared_status();
    sync_device_runner(manager, device, emitter);
    return device.runner && device.runner->shared_status() != before;
  };
  const auto now = std::chrono::steady_clock::now();
  for (auto& [port, device] : *devices) {
    if (!device.runner) continue;
    if (device.runner->status().stuck_controller_call(now)) {
      // Nothing else would ever give it up: the device shows no change, and its port stays held.
      if (give_up_runner(device)) {
        pass.held.push_back(port);
      } else {
        sync_device_runner(manager, device, emitter);
      }
      continue;
    }
    if (device.runner->status().changed_while_busy.load() && device.runner->stuck()) {
      if (restarted(device)) {
        pass.restarted.push_back(port);
      } else if (held(device)) {
        pass.held.push_back(port);
      }
      continue;
    }
    if (!device.runner->ended_by_failure()) continue;
    const auto* active = device.active_candidate();
    if (active != nullptr && active->controller->stuck()) continue;
    if (device.runner->status().port_gone.load()) {
      // Restarting cannot help: the port is handled as unplugged instead.
      pass.gone.push_back(device.active_controller_id);
      continue;
    }
    if (restarted(device)) pass.restarted.push_back(port);
    if (device.runner && device.runner->ended_by_failure()) {
      auto due = restart_time(manager, *device.runner).due;
      if (!pass.next_due || due < *pass.next_due) pass.next_due = due;
    }
  }
  return pass;
}

RunnerWatchdog::RunnerWatchdog(std::weak_ptr<DeviceManager> manager, std::shared_ptr<events::EventEmitter> emitter,
                               std::chrono::milliseconds period, GoneHandler on_gone)
    : manager_(std::move(manager)),
      emitter_(std::move(emitter)),
      period_(period),
      on_gone_(std::move(on_gone)),
      thread_([this] { run(); }) {}

RunnerWatchdog::~RunnerWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RunnerWatchdog::run() {
  std::unique_lock lock(mutex_);
  auto wait = std::chrono::steady_clock::duration(period_);
  while (!wake_.wait_for(lock, wait, [this] { return stopping_; })) {
    lock.unlock();
    wait = period_;
    if (auto manager = manager_.lock()) {
      auto pass = restart_failed_runners(*manager, emitter_);
      if (!pass.held.empty() && emitter_) emit_devices_changed(*manager, *emitter_);
      if (!pass.gone.empty() && on_gone_) on_gone_(pass.gone);
      if (pass.next_due) {
        // The back-off runs on the runner clock; sleep for what is left of it, at least 1 ms.
        const auto left = *pass.next_due - manager->runner_clock()->now();
        wait = std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1), wait);
      }
    }
    lock.lock();
  }
}

}  // namespace manager::runner
