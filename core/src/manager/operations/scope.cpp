#include "manager/operations/scope.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <mutex>

#include "manager/device_manager.h"
#include "manager/layout/tree.h"

namespace manager::operations {

namespace {

constexpr std::string_view kDeviceNotFound = "Device not found";
constexpr std::string_view kScopeNotFound = "Scope not found";

// The common frame: the scope's shape, the device under the map lock, its settings under the
// settings lock, the canonical target; then `work`.
template <class T>
common::Result<T> with_scope(DeviceManager& manager, const Scope& scope,
                             const std::function<common::Result<T>(DeviceScopeState&, const ScopeTarget&)>& work) {
  auto requested = ScopeTarget::from_ids(scope.output_id, scope.segment_id);
  if (!requested) return std::move(requested).take_error();
  auto devices = manager.lock_devices();
  auto it = devices->find(scope.port);
  if (it == devices->end()) return common::fail(std::string(kDeviceNotFound));
  std::lock_guard settings(it->second.settings->mutex);
  auto& state = it->second.settings->state;
  return work(state, layout::resolve_scope(state, *requested));
}

common::Status with_scope_status(DeviceManager& manager, const Scope& scope,
                                 const std::function<common::Status(DeviceScopeState&, const ScopeTarget&)>& work) {
  auto done = with_scope<bool>(manager, scope, [&](DeviceScopeState& state, const ScopeTarget& target) {
    auto status = work(state, target);
    if (!status) return common::Result<bool>(std::move(status).take_error());
    return common::Result<bool>(true);
  });
  if (!done) return std::move(done).take_error();
  return {};
}

std::string usage_label(const ScopeTarget& target) {
  switch (target.kind) {
    case ScopeTarget::Kind::Device: return "device";
    case ScopeTarget::Kind::Output: return "output:" + target.output_id;
    case ScopeTarget::Kind::Segment: return "segment:" + target.output_id + ":" + target.segment_id;
  }
  return {};
}

}  // namespace

std::optional<FlipAxis> parse_flip_axis(std::string_view text) {
  if (text == "horizontal") return FlipAxis::Horizontal;
  if (text == "vertical") return FlipAxis::Vertical;
  return std::nullopt;
}

common::Status set_device_nickname(DeviceManager& manager, std::string_view port,
                                   const std::optional<std::string>& nickname) {
  auto normalized = layout::normalize_nickname(nickname);
  if (!normalized) return std::move(normalized).take_error();
  return with_scope_status(manager, Scope{std::string(port), std::nullopt, std::nullopt},
                           [&](DeviceScopeState& state, const ScopeTarget&) -> common::Status {
                             state.nickname = std::move(*normalized);
                             return {};
                           });
}

common::Status set_output_nickname(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                   const std::optional<std::string>& nickname) {
  auto normalized = layout::normalize_nickname(nickname);
  if (!normalized) return std::move(normalized).take_error();
  return with_scope_status(manager, Scope{std::string(port), std::nullopt, std::nullopt},
                           [&](DeviceScopeState& state, const ScopeTarget&) -> common::Status {
                             auto* output = state.find_output(output_id);
                             if (output == nullptr) return common::fail("Output not found");
                             output->nickname = std::move(*normalized);
                             return {};
                           });
}

common::Status set_output_segments(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                   std::vector<SegmentDefinition> segments) {
  auto devices = manager.lock_devices();
  auto it = devices->find(port);
  if (it == devices->end()) return common::fail(std::string(kDeviceNotFound));
  LogicalDevice& device = it->second;
  std::lock_guard settings(device.settings->mutex);
  DeviceScopeState& state = device.settings->state;

  auto* output = state.find_output(output_id);
  if (output == nullptr) return common::fail(fmt::format("Output '{}' not found", output_id));
  if (!output->capabilities.editable) return common::fail(fmt::format("Output '{}' is not editable", output_id));

  const OutputScopeState snapshot = *output;
  // The new total is the output's count from now on, so only the per-segment checks and the
  // output's limits can refuse the list; a total past 64 bits is outside every output's limits.
  const uint64_t total = layout::led_total(segments).value_or(std::numeric_limits<uint64_t>::max());
  output->leds_count = total;
  if (auto valid = layout::validate_segments(*output, segments, manager.catalog()); !valid) {
    *output = snapshot;
    return valid;
  }
  if (total == snapshot.leds_count) return {};

  const auto* active = device.active_candidate();
  common::Status pushed = common::fail(std::string(kActiveCandidateMissing));
  if (active != nullptr) {
    auto guard = active->controller->lock();
    pushed = guard ? (*guard)->set_output_led_count(output_id, total)
                   : common::Status(common::fail(std::string(resource::controller::kControllerLockBroken)));
    if (pushed) manager.edit_previews().set_restore_leds_count(port, output_id, total);
  }
  if (!pushed) {
    *output = snapshot;
    return pushed;
  }
  return {};
}

common::Status flip_scope_layout(DeviceManager& manager, const Scope& scope, FlipAxis axis) {
  return with_scope_status(manager, scope, [&](DeviceScopeState& state, const ScopeTarget& target) {
    return layout::flip_scope_transform(state, target, axis == FlipAxis::Vertical);
  });
}

common::Status set_scope_brightness(DeviceManager& manager, const Scope& scope, uint8_t brightness) {
  return with_scope_status(manager, scope, [&](DeviceScopeState& state, const ScopeTarget& target) -> common::Status {
    if (target.kind != ScopeTarget::Kind::Device) {
      const auto* mode = layout::scope_settings(state, target);
      if (mode != nullptr && !mode->has_known_effect(manager.catalog())) {
        return common::fail("Brightness is following parent mode at this scope");
      }
    }
    auto value = layout::set_scope_brightness_value(state, target);
    if (!value) return std::move(value).take_error();
    **value = brightness;
    return {};
  });
}

common::Status update_scope_effect_params(DeviceManager& manager, const Scope& scope, nlohmann::json params,
                                          std::optional<std::string_view> for_effect) {
  if (scope.segment_id && !scope.output_id) return common::fail(std::string(kSegmentRequiresOutput));
  if (!params.is_object()) return common::fail("Params must be a JSON object");
  const auto& catalog = manager.catalog();
  return with_scope_status(manager, scope, [&](DeviceScopeState& state, const ScopeTarget& target) -> common::Status {
    auto effective = layout::resolve_effective_mode(state, scope.port, target, catalog);
    if (!effective) return common::fail("No active effect in this scope hierarchy");
    auto mode = layout::scope_settings_mut(state, target);
    if (!mode) return std::move(mode).take_error();
    ScopeMode& own = **mode;
    const bool follows = !own.has_known_effect(catalog);
    const std::string effect_id = follows ? effective->effect_id : *own.selected;
    // Before validation: values meant for another effect are refused as such, whether or not
    // this effect happens to know their keys.
    if (for_effect && *for_effect != effect_id) {
      return common::fail(
          fmt::format("Effect '{}' is not this scope's current effect (now '{}')", *for_effect, effect_id));
    }
    // Checked before anything changes, so a refused update leaves the scope as it was (also a
    // following scope, which would otherwise be left detached from its parent).
    auto accepted = catalog.validate_params(effect_id, params);
    if (!accepted) return std::move(accepted).take_error();
    ScopeMode before = own;
    if (follows) {
      if (auto selected = config::set_selected_effect(own, effect_id, effective->selected_at, catalog); !selected) {
        own = std::move(before);
        return selected;
      }
    }
    if (auto merged = config::effect_params_entry(own, effect_id, *accepted, catalog); !merged) {
      own = std::move(before);
      return merged;
    }
    return {};
  });
}

common::Status reset_scope_effect_params(DeviceManager& manager, const Scope& scope) {
  const auto& catalog = manager.catalog();
  return with_scope_status(manager, scope, [&](DeviceScopeState& state, const ScopeTarget& target) -> common::Status {
    const auto* current = layout::scope_settings(state, target);
    if (current == nullptr || !current->has_known_effect(catalog)) {
      return common::fail("Current scope is following parent mode");
    }
    auto mode = layout::scope_settings_mut(state, target);
    if (!mode) return std::move(mode).take_error();
    ScopeMode& own = **mode;
    if (own.params.erase(*own.selected) > 0) ++own.revision;
    return {};
  });
}

common::Status set_scope_screen_region(DeviceManager& manager, const Scope& scope, ScreenRegion region) {
  return with_scope_status(manager, scope, [&](DeviceScopeState& state, const ScopeTarget& target) -> common::Status {
    auto stored = layout::scope_screen_region_mut(state, target);
    if (!stored) return std::move(stored).take_error();
    **stored = region;
    return {};
  });
}

common::Result<api::dto::ScreenState> get_scope_screen_state(DeviceManager& manager, const Scope& scope) {
  const auto& catalog = manager.catalog();
  return with_scope<api::dto::ScreenState>(
      manager, scope, [&](DeviceScopeState& state, const ScopeTarget& target) -> common::Result<api::dto::ScreenState> {
        auto own = layout::scope_screen_index(state, target);
        if (!own) return common::fail(std::string(kScopeNotFound));
        api::dto::ScreenState result;
        result.selected_index = *own;
        auto index = layout::resolve_effective_screen_index(state, scope.port, target, catalog);
        result.effective_index = index.value;
        result.effective_from = std::move(index.from);
        result.selected_region = layout::scope_screen_region(state, target).value_or(ScreenRegion{});
        result.effective_region = layout::resolve_effective_screen_region(state, scope.port, target, catalog).value;
        return result;
      });
}

common::Result<api::dto::AudioDeviceState> get_scope_audio_device_index(DeviceManager& manager, const Scope& scope) {
  const auto& catalog = manager.catalog();
  return with_scope<api::dto::AudioDeviceState>(
      manager, scope,
      [&](DeviceScopeState& state, const ScopeTarget& target) -> common::Result<api::dto::AudioDeviceState> {
        auto own = layout::scope_audio_device_index(state, target);
        if (!own) return common::fail(std::string(kScopeNotFound));
        api::dto::AudioDeviceState result;
        result.selected_index = *own;
        auto index = layout::resolve_effective_audio_device_index(state, scope.port, target, catalog);
        result.effective_index = index.value;
        result.effective_from = std::move(index.from);
        return result;
      });
}

std::vector<EffectUsageRecord> collect_effect_usage(DeviceManager& manager, std::chrono::steady_clock::time_point now) {
  const auto& catalog = manager.catalog();
  std::vector<EffectUsageRecord> records;
  auto add = [&](const std::string& device_id, const ScopeMode& mode, const ScopeTarget& target) {
    if (!mode.has_known_effect(catalog)) return;
    auto since = mode.selected_at.value_or(now);
    uint64_t secs =
        since < now ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count()) : 0;
    records.push_back({device_id, *mode.selected, usage_label(target), secs});
  };
  auto devices = manager.lock_devices();
  for (const auto& [port, device] : *devices) {
    std::lock_guard settings(device.settings->mutex);
    const auto& state = device.settings->state;
    add(device.id, state.mode, ScopeTarget::device());
    for (const auto& output : state.outputs) {
      add(device.id, output.mode, ScopeTarget::output(output.id));
      for (const auto& segment : output.segments)
        add(device.id, segment.mode, ScopeTarget::segment(output.id, segment.id));
    }
  }
  return records;
}

}  // namespace manager::operations
