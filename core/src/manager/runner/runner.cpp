#include "manager/runner/runner.h"

#include "manager/device_manager.h"

namespace manager::runner {

RunnerHandle::RunnerHandle(std::shared_ptr<std::atomic<bool>> running, std::thread thread)
    : running_(std::move(running)), thread_(std::move(thread)) {}

RunnerHandle::~RunnerHandle() { stop(); }

void RunnerHandle::stop() {
  if (running_) running_->store(false);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool device_needs_runner(const RunnerDemandSources& sources, std::string_view port, const DeviceScopeState& settings) {
  for (const auto& source : sources) {
    if (source && source->demands_runner(port, settings)) return true;
  }
  return false;
}

void sync_device_runner(DeviceManager& manager, LogicalDevice& device,
                        const std::shared_ptr<server::EventEmitter>& /*emitter*/) {
  bool needed = false;
  {
    std::lock_guard settings(device.settings->mutex);
    needed = device_needs_runner(manager.demand_sources(), device.port, device.settings->state);
  }
  if (!needed) stop_device_runner(device);
  // Starting a runner for a device that needs one belongs to the frame loop, which is not built
  // yet.
}

common::Status refresh_device_runner(DeviceManager& manager, std::string_view port,
                                     const std::shared_ptr<server::EventEmitter>& emitter) {
  auto devices = manager.lock_devices();
  auto it = devices->find(port);
  if (it == devices->end()) return common::fail("Device not found");
  sync_device_runner(manager, it->second, emitter);
  return {};
}

void stop_device_runner(LogicalDevice& device) {
  if (!device.runner) return;
  device.runner->stop();
  device.runner.reset();
}

bool EffectRunnerDemand::demands_runner(std::string_view, const DeviceScopeState& settings) const {
  auto wants = [&](const ScopeSettings& scope) { return scope.power.off || scope.mode.has_known_effect(*catalog_); };
  if (wants(settings)) return true;
  for (const auto& output : settings.outputs) {
    if (wants(output)) return true;
    for (const auto& segment : output.segments) {
      if (wants(segment)) return true;
    }
  }
  return false;
}

}  // namespace manager::runner
