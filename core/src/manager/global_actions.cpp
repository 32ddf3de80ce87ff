#include "manager/global_actions.h"

#include <algorithm>

#include "manager/runner/ops.h"

namespace manager::global_actions {

namespace {

// Forwards to an emitter held by reference, for the one synchronous emit of an action.
class BorrowedEmitter final : public events::EventEmitter {
 public:
  explicit BorrowedEmitter(events::EventEmitter& target) : target_(target) {}
  void emit(std::string_view event, nlohmann::json payload) override { target_.emit(event, std::move(payload)); }
  void emit_encoded(std::string_view event, std::string payload_json) override {
    target_.emit_encoded(event, std::move(payload_json));
  }

 private:
  events::EventEmitter& target_;
};

bool step_value(uint8_t& value, int8_t step) {
  const int next = std::clamp(static_cast<int>(value) + static_cast<int>(step), 0, 100);
  if (next == value) return false;
  value = static_cast<uint8_t>(next);
  return true;
}

bool decide_off(DeviceManager& manager) {
  auto devices = manager.lock_devices();
  for (auto& [port, device] : *devices) {
    std::lock_guard settings(device.settings->mutex);
    if (!device_wholly_off(device.settings->state)) return true;
  }
  // Every device wholly off: switch them on; with no device, "off" switches nothing.
  return devices->empty();
}

void run(DeviceManager& manager, api::dto::ShortcutAction action,
         const std::shared_ptr<events::EventEmitter>& runner_emitter, events::EventEmitter* notify) {
  using api::dto::ShortcutAction;
  auto switch_all = [&](bool off) {
    auto ports = runner::set_all_devices_power(manager, off, runner_emitter);
    for (const auto& port : ports) devices::save_device_config(manager, port);
    if (!ports.empty() && notify != nullptr) emit_devices_changed(manager, *notify);
  };
  auto step_all = [&](int8_t step) {
    auto emitter = notify != nullptr ? std::make_shared<BorrowedEmitter>(*notify) : nullptr;
    (void)step_all_brightness(manager, step, emitter);
  };
  switch (action) {
    case ShortcutAction::TurnAllLightsOn: switch_all(false); break;
    case ShortcutAction::TurnAllLightsOff: switch_all(true); break;
    case ShortcutAction::ToggleAllLights: switch_all(decide_off(manager)); break;
    case ShortcutAction::IncreaseAllBrightness: step_all(kBrightnessStep); break;
    case ShortcutAction::DecreaseAllBrightness: step_all(-kBrightnessStep); break;
  }
}

}  // namespace

bool device_wholly_off(const DeviceScopeState& settings) {
  return std::all_of(settings.outputs.begin(), settings.outputs.end(), [](const OutputScopeState& output) {
    if (output.is_segmented()) {
      return std::all_of(output.segments.begin(), output.segments.end(),
                         [](const SegmentScopeState& segment) { return segment.power.off; });
    }
    return output.power.off;
  });
}

bool step_device_brightness(DeviceScopeState& settings, int8_t step, const EffectCatalog& catalog) {
  bool changed = step_value(settings.brightness, step);
  for (auto& output : settings.outputs) {
    if (output.mode.has_known_effect(catalog)) changed = step_value(output.brightness, step) || changed;
    for (auto& segment : output.segments) {
      if (segment.mode.has_known_effect(catalog)) changed = step_value(segment.brightness, step) || changed;
    }
  }
  return changed;
}

std::vector<std::string> step_all_brightness(DeviceManager& manager, int8_t step,
                                             const std::shared_ptr<events::EventEmitter>& emitter) {
  std::vector<std::string> ports;
  {
    auto devices = manager.lock_devices();
    for (const auto& [port, device] : *devices) ports.push_back(port);
  }
  std::vector<std::string> changed;
  {
    auto devices = manager.lock_devices();
    for (const auto& port : ports) {
      auto it = devices->find(port);
      if (it == devices->end()) continue;
      std::lock_guard settings(it->second.settings->mutex);
      if (step_device_brightness(it->second.settings->state, step, manager.catalog())) changed.push_back(port);
    }
  }
  for (const auto& port : changed) devices::save_device_config(manager, port);
  if (!changed.empty() && emitter) emit_devices_changed(manager, *emitter);
  return changed;
}

common::Status execute_global_action(DeviceManager& manager, api::dto::ShortcutAction action,
                                     std::shared_ptr<events::EventEmitter> emitter) {
  run(manager, action, emitter, emitter.get());
  return {};
}

common::Status execute_global_action(DeviceManager& manager, api::dto::ShortcutAction action,
                                     events::EventEmitter& emitter) {
  run(manager, action, manager.watched_emitter(), &emitter);
  return {};
}

}  // namespace manager::global_actions
