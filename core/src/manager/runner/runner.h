#pragma once
// The device side of the frame runners: the handle of a device's runner and the calls with which
// the manager starts, refreshes and stops it. The frame loop itself is not built yet: no runner
// is started, so a device's `runner` stays empty and stopping has nothing to wait for.

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "manager/runner/demand.h"
#include "manager/scope_state.h"
#include "server/event.h"

namespace manager {
class DeviceManager;
struct LogicalDevice;
}  // namespace manager

namespace manager::runner {

// One running frame runner: its running flag (shared with the thread) and the thread.
class RunnerHandle {
 public:
  RunnerHandle(std::shared_ptr<std::atomic<bool>> running, std::thread thread);
  RunnerHandle(const RunnerHandle&) = delete;
  RunnerHandle& operator=(const RunnerHandle&) = delete;
  ~RunnerHandle();

  // Clears the flag and joins the thread; from the runner's own thread it only clears the flag
  // and lets the thread go, so a runner never waits for itself.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
};

// Whether any source, asked in order, wants frames for the device.
bool device_needs_runner(const RunnerDemandSources& sources, std::string_view port, const DeviceScopeState& settings);

// With the device map locked: stops the device's runner when nothing demands it, starts one when
// something does and none runs.
void sync_device_runner(DeviceManager& manager, LogicalDevice& device,
                        const std::shared_ptr<server::EventEmitter>& emitter);
// Locks the device map and synchronises the port's runner; "Device not found" for an unknown port.
common::Status refresh_device_runner(DeviceManager& manager, std::string_view port,
                                     const std::shared_ptr<server::EventEmitter>& emitter);
// With the device map locked: stops and drops the device's runner, if any.
void stop_device_runner(LogicalDevice& device);

// The demand of the effects: some scope is switched off or has its own effect that the catalog
// knows. Pause, brightness and sources do not count.
class EffectRunnerDemand final : public RunnerDemand {
 public:
  explicit EffectRunnerDemand(std::shared_ptr<const EffectCatalog> catalog) : catalog_(std::move(catalog)) {}
  bool demands_runner(std::string_view port, const DeviceScopeState& settings) const override;

 private:
  std::shared_ptr<const EffectCatalog> catalog_;
};

}  // namespace manager::runner
