#include "manager/runner/ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "logger/log.h"
#include "manager/device_manager.h"
#include "manager/devices/rebind.h"
#include "manager/layout/tree.h"
#include "manager/runner/runner.h"
#include "manager/runner/runtime.h"
#include "telemetry/events.h"

namespace manager::runner {

namespace {

constexpr std::string_view kLogTarget = "core_lib::manager::runner";
constexpr uint64_t kMaxPreviewRange = 65'536;

std::string output_not_found(std::string_view id) { return fmt::format("Output '{}' not found", id); }

std::string_view scope_kind(const ScopeTarget& target) {
  switch (target.kind) {
    case ScopeTarget::Kind::Device: return "device";
    case ScopeTarget::Kind::Output: return "output";
    case ScopeTarget::Kind::Segment: return "segment";
  }
  return "device";
}

// The frame shared by the five scope operations: the change runs under the device map and the
// device's settings lock; on success the runner is re-evaluated with the map still held.
template <class Change>
common::Status change_scope(DeviceManager& manager, const Scope& scope, std::shared_ptr<events::EventEmitter> emitter,
                            Change&& change) {
  auto requested = ScopeTarget::from_ids(scope.output_id, scope.segment_id);
  if (!requested) return std::move(requested).take_error();
  auto devices = manager.lock_devices();
  auto it = devices->find(scope.port);
  if (it == devices->end()) return common::fail("Device not found");
  LogicalDevice& device = it->second;
  {
    std::lock_guard settings(device.settings->mutex);
    auto target = layout::resolve_scope(device.settings->state, *requested);
    if (auto changed = change(device, device.settings->state, target); !changed) return changed;
  }
  sync_device_runner(manager, device, emitter);
  return {};
}

}  // namespace

common::Status set_scope_power(DeviceManager& manager, const Scope& scope, bool off,
                               std::shared_ptr<events::EventEmitter> emitter) {
  return change_scope(manager, scope, std::move(emitter),
                      [&](LogicalDevice&, DeviceScopeState& state, const ScopeTarget& target) {
                        return layout::set_scope_power_value(state, target, off);
                      });
}

common::Status set_scope_effect(DeviceManager& manager, const Scope& scope, std::optional<std::string> effect_id,
                                std::shared_ptr<events::EventEmitter> emitter) {
  const auto& catalog = manager.catalog();
  return change_scope(
      manager, scope, std::move(emitter),
      [&](LogicalDevice& device, DeviceScopeState& state, const ScopeTarget& target) -> common::Status {
        const auto now = std::chrono::steady_clock::now();
        auto before = layout::resolve_effective_mode(state, scope.port, target, catalog);
        auto mode = layout::scope_settings_mut(state, target);
        if (!mode) return std::move(mode).take_error();
        ScopeMode& own = **mode;
        if (!effect_id) {
          if (own.selected) {
            own.revision += 1;
            own.selected.reset();
            own.selected_at.reset();
          }
          own.paused = false;
        } else {
          // Re-selecting the effect that already runs here keeps its time base.
          Instant start = (before && before->effect_id == *effect_id) ? before->selected_at : now;
          if (auto selected = config::set_selected_effect(own, *effect_id, start, catalog); !selected) return selected;
          layout::clear_descendant_modes(state, target);
          if (auto on = layout::set_scope_power_value(state, target, false, now); !on) return on;
        }
        auto after = layout::resolve_effective_mode(state, scope.port, target, catalog);
        if (before && (!after || after->effect_id != before->effect_id || after->selected_at != before->selected_at)) {
          const auto ran = now > before->selected_at ? now - before->selected_at : Instant::duration::zero();
          const auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ran).count());
          manager.telemetry().capture(
              "effect_usage_duration",
              effect_usage_duration_properties(device.id, before->effect_id, secs, scope_kind(target), "switch"));
        }
        return {};
      });
}

common::Status set_scope_mode_paused(DeviceManager& manager, const Scope& scope, bool paused,
                                     std::shared_ptr<events::EventEmitter> emitter) {
  const auto& catalog = manager.catalog();
  const bool stored = paused && manager.pause_mode_enabled();
  return change_scope(manager, scope, std::move(emitter),
                      [&](LogicalDevice& device, DeviceScopeState& state, const ScopeTarget& target) -> common::Status {
                        auto effective = layout::resolve_effective_mode(state, device.port, target, catalog);
                        if (!effective) return common::fail(std::string(kNoActiveEffect));
                        auto from = ScopeTarget::from_ids(effective->effective_from.output_id,
                                                          effective->effective_from.segment_id);
                        if (!from) return common::fail(std::string(kNoActiveEffect));
                        auto mode = layout::scope_settings_mut(state, *from);
                        if (!mode || !(*mode)->has_known_effect(catalog)) {
                          return common::fail(std::string(kNoActiveEffect));
                        }
                        if ((*mode)->paused != stored) {
                          (*mode)->paused = stored;
                          (*mode)->revision += 1;
                        }
                        return {};
                      });
}

common::Status set_scope_screen_index(DeviceManager& manager, const Scope& scope, std::optional<uint64_t> index,
                                      std::shared_ptr<events::EventEmitter> emitter) {
  return change_scope(manager, scope, std::move(emitter),
                      [&](LogicalDevice&, DeviceScopeState& state, const ScopeTarget& target) -> common::Status {
                        auto value = layout::scope_screen_index_mut(state, target);
                        if (!value) return std::move(value).take_error();
                        **value = index;
                        return {};
                      });
}

common::Status set_scope_audio_device_index(DeviceManager& manager, const Scope& scope, std::optional<uint64_t> index,
                                            std::shared_ptr<events::EventEmitter> emitter) {
  return change_scope(manager, scope, std::move(emitter),
                      [&](LogicalDevice&, DeviceScopeState& state, const ScopeTarget& target) -> common::Status {
                        auto value = layout::scope_audio_device_index_mut(state, target);
                        if (!value) return std::move(value).take_error();
                        **value = index;
                        return {};
                      });
}

std::vector<std::string> set_all_devices_power(DeviceManager& manager, bool off,
                                               std::shared_ptr<events::EventEmitter> emitter) {
  std::vector<std::string> ports;
  {
    auto devices = manager.lock_devices();
    for (const auto& [port, device] : *devices) ports.push_back(port);
  }
  std::vector<std::string> switched;
  for (auto& port : ports) {
    if (set_scope_power(manager, Scope{port, {}, {}}, off, emitter)) switched.push_back(std::move(port));
  }
  return switched;
}

common::Status begin_led_edit_preview(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                      std::string_view session_id) {
  uint64_t range = 0;
  uint64_t restore = 0;
  std::shared_ptr<resource::controller::LockedController> controller;
  {
    auto devices = manager.lock_devices();
    auto it = devices->find(port);
    if (it == devices->end()) return common::fail("Device not found");
    LogicalDevice& device = it->second;
    {
      std::lock_guard settings(device.settings->mutex);
      const auto* output = device.settings->state.find_output(output_id);
      if (output == nullptr) return common::fail(output_not_found(output_id));
      const auto& caps = output->capabilities;
      if (!caps.editable) return common::fail(fmt::format("Output '{}' is not editable", output_id));
      uint64_t base = output->leds_count;
      if (caps.allowed_total_leds && !caps.allowed_total_leds->empty()) {
        base = *std::max_element(caps.allowed_total_leds->begin(), caps.allowed_total_leds->end());
      } else if (caps.max_total_leds != std::numeric_limits<uint64_t>::max()) {
        base = caps.max_total_leds;
      }
      range = std::min(std::max(base, output->leds_count), kMaxPreviewRange);
    }
    const auto* active = device.active_candidate();
    if (active == nullptr) return common::fail(std::string(kActiveCandidateMissing));
    controller = active->controller;
    auto guard = controller->lock();
    if (!guard) return common::fail(std::string(resource::controller::kControllerLockBroken));
    auto outputs = (*guard)->outputs();
    auto found = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o.id == output_id; });
    if (found == outputs.end()) return common::fail(output_not_found(output_id));
    restore = found->leds_count;
  }
  auto previous = manager.edit_previews().begin(port, output_id, session_id, restore, range);
  if (previous) {
    if (previous->session_id == session_id) return {};
    // The controller still shows the replaced session's range; the count to give back at the end
    // is the one that session would have restored, or the output would stay at the range.
    manager.edit_previews().set_restore_leds_count(port, output_id, previous->restore_leds_count);
    if (auto restored = set_controller_output_led_count(*controller, output_id, previous->restore_leds_count, false);
        !restored) {
      return restored;
    }
  }
  {
    auto guard = controller->lock();
    if (!guard) return common::fail(std::string(resource::controller::kControllerLockBroken));
    if (auto set = (*guard)->set_output_led_count(output_id, range); !set) return set;
  }
  auto first = manager.edit_previews().update(port, output_id, session_id, 0, {});
  if (!first) return std::move(first).take_error();
  return {};
}

common::Status update_led_edit_preview(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                       std::string_view session_id, uint64_t offset, std::vector<Color> colors) {
  auto updated = manager.edit_previews().update(port, output_id, session_id, offset, std::move(colors));
  if (!updated) return std::move(updated).take_error();
  return {};
}

common::Status keepalive_led_edit_preview(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                          std::string_view session_id) {
  return manager.edit_previews().keepalive(port, output_id, session_id);
}

common::Status end_led_edit_preview(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                    std::string_view session_id) {
  auto ended = manager.edit_previews().end(port, output_id, session_id);
  if (!ended) return std::move(ended).take_error();
  std::shared_ptr<resource::controller::LockedController> controller;
  bool needed = false;
  {
    auto devices = manager.lock_devices();
    auto it = devices->find(port);
    if (it == devices->end()) return common::fail("Device not found");
    const auto* active = it->second.active_candidate();
    if (active == nullptr) return common::fail(std::string(kActiveCandidateMissing));
    controller = active->controller;
    std::lock_guard settings(it->second.settings->mutex);
    needed = device_needs_runner(manager.demand_sources(), port, it->second.settings->state);
  }
  return set_controller_output_led_count(*controller, output_id, ended->restore_leds_count, !needed);
}

nlohmann::json effect_usage_duration_properties(std::string_view device_id, std::string_view effect_id,
                                                uint64_t duration_secs, std::string_view scope,
                                                std::string_view end_reason) {
  return telemetry::events::effect_usage_duration_properties(telemetry::events::short_hash(device_id), effect_id,
                                                             duration_secs, scope, end_reason);
}

}  // namespace manager::runner

namespace manager {

std::vector<std::string> set_all_devices_power(DeviceManager& manager, bool off,
                                               std::shared_ptr<events::EventEmitter> emitter) {
  auto ports = runner::set_all_devices_power(manager, off, emitter);
  for (const auto& port : ports) devices::save_device_config(manager, port);
  if (!ports.empty() && emitter) emit_devices_changed(manager, *emitter);
  return ports;
}

void emit_devices_changed(const DeviceManager& manager, events::EventEmitter& emitter) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& device : manager.list_devices()) list.push_back(std::move(device));
  emitter.emit("devices-changed", std::move(list));
}

}  // namespace manager
