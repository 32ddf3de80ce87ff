#include "manager/operations/records.h"

#include <algorithm>
#include <mutex>

#include "manager/device_manager.h"

namespace manager::operations {

namespace {

// An output counts as off when it is segmented and all its segments are off, or else by its own
// flag.
bool output_is_off(const OutputScopeState& output) {
  if (output.is_segmented()) {
    return std::all_of(output.segments.begin(), output.segments.end(),
                       [](const SegmentScopeState& s) { return s.power.off; });
  }
  return output.power.off;
}

// Read without the controllers' locks: a record never waits for a frame being written.
resource::controller::ControllerFacts read_active_controller(const LogicalDevice& device) {
  const auto* active = device.active_candidate();
  if (active == nullptr) return {};
  return active->controller->facts();
}

std::vector<api::dto::AvailableControllerDto> available_controllers(const DeviceManager& manager,
                                                                    const LogicalDevice& device) {
  std::vector<api::dto::AvailableControllerDto> list;
  for (const auto& [id, candidate] : device.candidates) {
    api::dto::AvailableControllerDto entry;
    entry.id = candidate.controller_id;
    entry.name.raw = candidate.controller->facts().controller_name;
    if (const auto& lookup = manager.controller_display_name()) {
      if (auto name = lookup(candidate.controller_id)) entry.name = std::move(*name);
    }
    entry.is_native = candidate.kind != CandidateKind::Extension;
    entry.is_active = id == device.active_controller_id;
    list.push_back(std::move(entry));
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name.raw < b.name.raw; });
  return list;
}

template <class Dto>
void fill_states(Dto& dto, const DeviceManager& manager, const DeviceScopeState& settings, std::string_view port,
                 const ScopeTarget& target) {
  dto.brightness = scope_brightness_state(settings, port, target, manager.catalog());
  dto.mode = scope_mode_state(manager, settings, port, target);
  dto.power = scope_power_state(settings, port, target);
}

}  // namespace

common::Result<api::dto::DeviceDto> get_device(const DeviceManager& manager, std::string_view port) {
  auto devices = manager.lock_devices();
  auto it = devices->find(port);
  if (it == devices->end()) return common::fail("Device not found");
  return build_device_dto(manager, it->first, it->second);
}

std::vector<api::dto::DeviceDto> list_devices(const DeviceManager& manager) {
  auto devices = manager.lock_devices();
  std::vector<api::dto::DeviceDto> list;
  list.reserve(devices->size());
  for (const auto& [port, device] : *devices) list.push_back(build_device_dto(manager, port, device));
  return list;
}

api::dto::DeviceDto build_device_dto(const DeviceManager& manager, std::string_view port, const LogicalDevice& device) {
  auto facts = read_active_controller(device);
  std::lock_guard settings_lock(device.settings->mutex);
  const DeviceScopeState& settings = device.settings->state;

  api::dto::DeviceDto dto;
  dto.port = std::string(port);
  dto.manufacturer = facts.manufacturer;
  dto.model = facts.model;
  dto.description = facts.description;
  dto.serial_id = facts.serial_id;
  dto.device_type = facts.device_type;
  dto.image_url = facts.image_url;
  dto.nickname = settings.nickname;
  const std::string nickname = settings.nickname.value_or(std::string());
  for (const std::string* candidate : {&nickname, static_cast<const std::string*>(&facts.model),
                                       static_cast<const std::string*>(&facts.description)}) {
    if (!candidate->empty()) {
      dto.name = *candidate;
      break;
    }
  }
  if (dto.name.empty()) dto.name = device.id;
  dto.id = device.id;
  dto.active_controller_id = facts.controller_id;
  dto.controller_selection_mode = device.preferred_controller_id ? "manual" : "auto";
  if (const auto* active = device.active_candidate(); active != nullptr && active->held) {
    dto.state = std::string(kDeviceStuckState);
  }
  dto.available_controllers = available_controllers(manager, device);
  fill_states(dto, manager, settings, port, ScopeTarget::device());

  for (const auto& output : settings.outputs) {
    api::dto::OutputDto out;
    out.id = output.id;
    out.name = output.name;
    out.nickname = output.nickname;
    out.output_type = output.output_type;
    out.leds_count = output.leds_count;
    out.matrix = output.matrix;
    out.transform = output.transform;
    out.capabilities = output.capabilities;
    out.default_effect = output.default_effect;
    for (const auto& segment : output.segments) {
      api::dto::SegmentDto seg;
      seg.id = segment.id;
      seg.name = segment.name;
      seg.segment_type = segment.segment_type;
      seg.leds_count = segment.leds_count;
      seg.matrix = segment.matrix;
      seg.image_url = segment.image_url;
      seg.transform = segment.transform;
      fill_states(seg, manager, settings, port, ScopeTarget::segment(output.id, segment.id));
      out.segments.push_back(std::move(seg));
    }
    fill_states(out, manager, settings, port, ScopeTarget::output(output.id));
    dto.outputs.push_back(std::move(out));
  }
  return dto;
}

api::dto::ModeState scope_mode_state(const DeviceManager& manager, const DeviceScopeState& settings,
                                     std::string_view port, const ScopeTarget& requested) {
  const auto& catalog = manager.catalog();
  const bool pause_mode = manager.pause_mode_enabled();
  ScopeTarget target = layout::resolve_scope(settings, requested);
  api::dto::ModeState state;
  if (const auto* mode = layout::scope_settings(settings, target)) {
    if (mode->has_known_effect(catalog)) state.selected_effect_id = mode->selected;
    state.selected_is_paused = pause_mode && mode->paused;
  }
  if (auto effective = layout::resolve_effective_mode(settings, port, target, catalog)) {
    state.effective_effect_id = effective->effect_id;
    state.effective_is_paused = pause_mode && effective->paused;
    state.effective_params = std::move(effective->params);
    state.effective_from = std::move(effective->effective_from);
  }
  return state;
}

api::dto::PowerState scope_power_state(const DeviceScopeState& settings, std::string_view port,
                                       const ScopeTarget& requested) {
  ScopeTarget target = layout::resolve_scope(settings, requested);
  api::dto::PowerState state;
  if (const auto* power = layout::scope_power(settings, target)) state.selected_is_off = power->off;
  switch (target.kind) {
    case ScopeTarget::Kind::Device:
      state.effective_is_off = settings.outputs.empty()
                                   ? settings.power.off
                                   : std::all_of(settings.outputs.begin(), settings.outputs.end(), output_is_off);
      break;
    case ScopeTarget::Kind::Output: {
      const auto* output = settings.find_output(target.output_id);
      state.effective_is_off = output != nullptr && output_is_off(*output);
      break;
    }
    case ScopeTarget::Kind::Segment: {
      const auto* power = layout::scope_power(settings, target);
      state.effective_is_off = power != nullptr && power->off;
      break;
    }
  }
  if (state.effective_is_off) state.effective_from = layout::scope_of_target(port, target);
  return state;
}

api::dto::ScopedValue scope_brightness_state(const DeviceScopeState& settings, std::string_view port,
                                             const ScopeTarget& requested, const EffectCatalog& catalog) {
  ScopeTarget target = layout::resolve_scope(settings, requested);
  api::dto::ScopedValue value;
  value.value = layout::scope_brightness(settings, target).value_or(100);
  if (auto effective = layout::resolve_effective_brightness(settings, port, target, catalog)) {
    value.effective_value = effective->value;
    value.effective_from = std::move(effective->from);
  } else {
    value.effective_value = value.value;
  }
  if (target.kind != ScopeTarget::Kind::Device) {
    const auto* mode = layout::scope_settings(settings, target);
    value.is_following = mode != nullptr && !mode->has_known_effect(catalog);
  }
  return value;
}

}  // namespace manager::operations
