#include "manager/linked.h"

#include <algorithm>

#include "logger/log.h"
#include "manager/device_manager.h"
#include "manager/devices/rebind.h"
#include "manager/operations/records.h"
#include "manager/operations/scope.h"
#include "manager/runner/ops.h"
#include "manager/runner/runner.h"

namespace manager::linked {

namespace {

constexpr std::string_view kLogTarget = "core_lib::manager::linked";

// The mode and brightness of the scope inside a device record: the device, one of its outputs,
// or one of that output's segments. A segment id without an output id is passed over here and
// names the device record.
struct ScopeRecord {
  const api::dto::ModeState* mode = nullptr;
  const api::dto::ScopedValue* brightness = nullptr;
};

std::optional<ScopeRecord> select_record(const api::dto::DeviceDto& device, const Scope& scope) {
  if (!scope.output_id) return ScopeRecord{&device.mode, &device.brightness};
  for (const auto& output : device.outputs) {
    if (output.id != *scope.output_id) continue;
    if (!scope.segment_id) return ScopeRecord{&output.mode, &output.brightness};
    for (const auto& segment : output.segments) {
      if (segment.id == *scope.segment_id) return ScopeRecord{&segment.mode, &segment.brightness};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> all_ports(const DeviceManager& manager) {
  std::vector<std::string> ports;
  for (const auto& device : operations::list_devices(manager)) ports.push_back(device.port);
  return ports;
}

}  // namespace

std::optional<LinkedScopeState> capture_scope_state(DeviceManager& manager, const Scope& source) {
  auto device = operations::get_device(manager, source.port);
  if (!device) return std::nullopt;
  auto record = select_record(*device, source);
  if (!record || !record->mode->effective_effect_id) return std::nullopt;
  // The sources are read for the scope exactly as given: a segment id without an output id is no
  // scope there, so such a source gives no snapshot and nothing is copied.
  auto screen = operations::get_scope_screen_state(manager, source);
  auto audio = operations::get_scope_audio_device_index(manager, source);
  if (!screen || !audio) return std::nullopt;
  LinkedScopeState state;
  state.effect_id = *record->mode->effective_effect_id;
  state.params = record->mode->effective_params;
  state.paused = record->mode->effective_is_paused;
  state.screen_index = screen->effective_index;
  state.screen_region = screen->effective_region;
  state.audio_device_index = audio->effective_index;
  return state;
}

void apply_scope_state(DeviceManager& manager, const LinkedScopeState& state, const std::vector<std::string>& targets,
                       const std::shared_ptr<events::EventEmitter>& emitter) {
  for (const auto& port : targets) {
    const Scope device_scope{port, std::nullopt, std::nullopt};
    (void)runner::set_scope_power(manager, device_scope, false, emitter);
    if (auto selected = runner::set_scope_effect(manager, device_scope, state.effect_id, emitter); !selected) {
      logger::warn(kLogTarget, "[linked] Failed to sync effect", {{"port", port}, {"err", selected.error()}});
      continue;
    }
    if (state.params) {
      if (auto defaults = manager.catalog().default_params(state.effect_id)) {
        nlohmann::json known = nlohmann::json::object();
        for (const auto& [key, value] : state.params->items()) {
          if (defaults->contains(key)) known[key] = value;
        }
        if (!known.empty()) {
          if (auto merged = operations::update_scope_effect_params(manager, device_scope, std::move(known)); !merged) {
            logger::warn(kLogTarget, "[linked] Failed to sync effect params",
                         {{"port", port}, {"err", merged.error()}});
          }
        }
      }
    }
    (void)runner::set_scope_mode_paused(manager, device_scope, state.paused, emitter);
    (void)runner::set_scope_screen_index(manager, device_scope, state.screen_index, emitter);
    if (operations::set_scope_screen_region(manager, device_scope, state.screen_region)) {
      (void)runner::refresh_device_runner(manager, port, emitter);
    }
    (void)runner::set_scope_audio_device_index(manager, device_scope, state.audio_device_index, emitter);
    devices::save_device_config(manager, port);
  }
}

void sync_scope_to_linked_devices(DeviceManager& manager, const Scope& source,
                                  std::shared_ptr<events::EventEmitter> emitter) {
  auto state = capture_scope_state(manager, source);
  if (!state) return;
  apply_scope_state(manager, *state, all_ports(manager), emitter);
}

void sync_brightness_to_linked_devices(DeviceManager& manager, const Scope& source) {
  auto device = operations::get_device(manager, source.port);
  if (!device) return;
  auto record = select_record(*device, source);
  if (!record) return;
  const uint8_t level = record->brightness->effective_value;
  for (const auto& port : all_ports(manager)) {
    if (auto set = operations::set_scope_brightness(manager, Scope{port, std::nullopt, std::nullopt}, level); !set) {
      logger::warn(kLogTarget, "[linked] Failed to sync brightness",
                   {{"port", port}, {"brightness", uint64_t{level}}, {"err", set.error()}});
      continue;
    }
    devices::save_device_config(manager, port);
  }
}

void sync_new_device(DeviceManager& manager, const std::vector<std::string>& new_ports,
                     std::shared_ptr<events::EventEmitter> emitter) {
  if (new_ports.empty()) return;
  std::optional<std::string> source;
  for (const auto& device : operations::list_devices(manager)) {
    if (std::find(new_ports.begin(), new_ports.end(), device.port) != new_ports.end()) continue;
    if (device.mode.effective_effect_id) {
      source = device.port;
      break;
    }
  }
  if (!source) return;
  auto state = capture_scope_state(manager, Scope{*source, std::nullopt, std::nullopt});
  if (!state) return;
  apply_scope_state(manager, *state, new_ports, emitter);
}

}  // namespace manager::linked
