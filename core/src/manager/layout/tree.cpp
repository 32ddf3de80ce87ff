#include "manager/layout/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace manager {

common::Result<ScopeTarget> ScopeTarget::from_ids(const std::optional<std::string>& output_id,
                                                  const std::optional<std::string>& segment_id) {
  if (segment_id && !output_id) return common::fail(std::string(kSegmentRequiresOutput));
  if (segment_id) return segment(*output_id, *segment_id);
  if (output_id) return output(*output_id);
  return device();
}

}  // namespace manager

namespace manager::layout {

namespace {

std::string output_not_found(std::string_view id) { return fmt::format("Output '{}' not found", id); }
std::string segment_not_found(std::string_view id) { return fmt::format("Segment '{}' not found", id); }

template <class Output>
auto* find_segment(Output& output, std::string_view id) {
  auto it = std::find_if(output.segments.begin(), output.segments.end(), [&](const auto& s) { return s.id == id; });
  return it == output.segments.end() ? nullptr : &*it;
}

// One scope on the way up from a target, with the target that names it.
struct Link {
  const ScopeSettings* settings;
  ScopeTarget target;
};

// The target, its output and the device, nearest first; nothing for a missing output or segment.
std::optional<std::vector<Link>> chain(const DeviceScopeState& settings, const ScopeTarget& target) {
  std::vector<Link> links;
  if (target.kind != ScopeTarget::Kind::Device) {
    const auto* output = settings.find_output(target.output_id);
    if (output == nullptr) return std::nullopt;
    if (target.kind == ScopeTarget::Kind::Segment) {
      const auto* segment = find_segment(*output, target.segment_id);
      if (segment == nullptr) return std::nullopt;
      links.push_back({segment, target});
    }
    links.push_back({output, ScopeTarget::output(target.output_id)});
  }
  links.push_back({&settings, ScopeTarget::device()});
  return links;
}

bool is_device(const ScopeTarget& target) { return target.kind == ScopeTarget::Kind::Device; }

// An index or region counts at an output or segment only where the scope has its own mode and the
// value is set; the device's own value always counts, else the built-in default applies.
template <class T, class Get, class IsSet>
Effective<T> resolve_source(const DeviceScopeState& settings, std::string_view port, const ScopeTarget& target,
                            const EffectCatalog& catalog, T fallback, Get get, IsSet is_set) {
  auto links = chain(settings, target);
  if (!links) return {fallback, std::nullopt};
  for (const auto& link : *links) {
    const auto& value = get(*link.settings);
    bool device = is_device(link.target);
    if ((device || link.settings->mode.has_known_effect(catalog)) && is_set(value, device)) {
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<T>>) {
        return {*value, scope_of_target(port, link.target)};
      } else {
        return {value, scope_of_target(port, link.target)};
      }
    }
  }
  return {fallback, std::nullopt};
}

void flip_one(LayoutTransform& transform, SegmentType type, bool vertical) {
  switch (type) {
    case SegmentType::Single: return;
    case SegmentType::Linear:
      if (!vertical) transform.flip_horizontal = !transform.flip_horizontal;
      transform.flip_vertical = false;
      return;
    case SegmentType::Matrix:
    case SegmentType::Preset:
      if (vertical) {
        transform.flip_vertical = !transform.flip_vertical;
      } else {
        transform.flip_horizontal = !transform.flip_horizontal;
      }
      return;
  }
}

void flip_output(OutputScopeState& output, bool vertical) {
  if (output.is_segmented()) {
    for (auto& segment : output.segments) flip_one(segment.transform, segment.segment_type, vertical);
  } else {
    flip_one(output.transform, output.output_type, vertical);
  }
}

void power_output(OutputScopeState& output, bool off, Instant now) {
  if (output.is_segmented()) {
    output.power.set_off(false, now);
    for (auto& segment : output.segments) segment.power.set_off(off, now);
  } else {
    output.power.set_off(off, now);
  }
}

void clear_mode(ScopeMode& mode) {
  if (mode.selected) ++mode.revision;
  mode.selected.reset();
  mode.paused = false;
}

constexpr uint64_t kIndexMix = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kAudioMix = 0xD1B54A32D192ED03ULL;
constexpr uint64_t kRegionMix = 0xA3F19DE73B54C801ULL;
constexpr uint64_t kRegionStep = 0x517CC1B727220A95ULL;

uint64_t region_fingerprint(const ScreenRegion& region) {
  uint64_t h = static_cast<uint64_t>(region.kind);
  if (region.kind == ScreenRegion::Kind::Custom) {
    h = 5;
    for (uint32_t part : {region.x, region.y, region.width, region.height}) h = h * kRegionStep + part;
  }
  return kRegionMix * h;
}

}  // namespace

const OutputScopeState* find_output(const DeviceScopeState& settings, std::string_view output_id) {
  return settings.find_output(output_id);
}

ScopeTarget resolve_scope(const DeviceScopeState& settings, ScopeTarget requested) {
  switch (requested.kind) {
    case ScopeTarget::Kind::Device:
      if (settings.outputs.size() == 1) return ScopeTarget::output(settings.outputs.front().id);
      return requested;
    case ScopeTarget::Kind::Output: return requested;
    case ScopeTarget::Kind::Segment: {
      const auto* output = settings.find_output(requested.output_id);
      if (output != nullptr && output->segments.size() == 1 && output->segments.front().id == requested.segment_id) {
        return ScopeTarget::output(requested.output_id);
      }
      return requested;
    }
  }
  return requested;
}

Scope scope_of_target(std::string_view port, const ScopeTarget& target) {
  Scope scope{std::string(port), std::nullopt, std::nullopt};
  if (target.kind != ScopeTarget::Kind::Device) scope.output_id = target.output_id;
  if (target.kind == ScopeTarget::Kind::Segment) scope.segment_id = target.segment_id;
  return scope;
}

const ScopeSettings* find_scope(const DeviceScopeState& settings, const ScopeTarget& target) {
  auto links = chain(settings, target);
  return links ? links->front().settings : nullptr;
}

common::Result<ScopeSettings*> find_scope_mut(DeviceScopeState& settings, const ScopeTarget& target) {
  if (target.kind == ScopeTarget::Kind::Device) return static_cast<ScopeSettings*>(&settings);
  auto* output = settings.find_output(target.output_id);
  if (output == nullptr) return common::fail(output_not_found(target.output_id));
  if (target.kind == ScopeTarget::Kind::Output) return static_cast<ScopeSettings*>(output);
  auto* segment = find_segment(*output, target.segment_id);
  if (segment == nullptr) return common::fail(segment_not_found(target.segment_id));
  return static_cast<ScopeSettings*>(segment);
}

const ScopeMode* scope_settings(const DeviceScopeState& settings, const ScopeTarget& target) {
  const auto* scope = find_scope(settings, target);
  return scope ? &scope->mode : nullptr;
}

common::Result<ScopeMode*> scope_settings_mut(DeviceScopeState& settings, const ScopeTarget& target) {
  auto scope = find_scope_mut(settings, target);
  if (!scope) return std::move(scope).take_error();
  return &(*scope)->mode;
}

const ScopePower* scope_power(const DeviceScopeState& settings, const ScopeTarget& target) {
  const auto* scope = find_scope(settings, target);
  return scope ? &scope->power : nullptr;
}

std::optional<uint8_t> scope_brightness(const DeviceScopeState& settings, const ScopeTarget& target) {
  const auto* scope = find_scope(settings, target);
  if (scope == nullptr) return std::nullopt;
  return scope->brightness;
}

common::Result<uint8_t*> set_scope_brightness_value(DeviceScopeState& settings, const ScopeTarget& target) {
  auto scope = find_scope_mut(settings, target);
  if (!scope) return std::move(scope).take_error();
  return &(*scope)->brightness;
}

std::optional<std::optional<uint64_t>> scope_screen_index(const DeviceScopeState& settings, const ScopeTarget& target) {
  const auto* scope = find_scope(settings, target);
  if (scope == nullptr) return std::nullopt;
  return scope->screen_index;
}

common::Result<std::optional<uint64_t>*> scope_screen_index_mut(DeviceScopeState& settings, const ScopeTarget& target) {
  auto scope = find_scope_mut(settings, target);
  if (!scope) return std::move(scope).take_error();
  return &(*scope)->screen_index;
}

std::optional<ScreenRegion> scope_screen_region(const DeviceScopeState& settings, const ScopeTarget& target) {
  const auto* scope = find_scope(settings, target);
  if (scope == nullptr) return std::nullopt;
  return scope->screen_region;
}

common::Result<ScreenRegion*> scope_screen_region_mut(DeviceScopeState& settings, const ScopeTarget& target) {
  auto scope = find_scope_mut(settings, target);
  if (!scope) return std::move(scope).take_error();
  return &(*scope)->screen_region;
}

std::optional<std::optional<uint64_t>> scope_audio_device_index(const DeviceScopeState& settings,
                                                                const ScopeTarget& target) {
  const auto* scope = find_scope(settings, target);
  if (scope == nullptr) return std::nullopt;
  return scope->audio_device_index;
}

common::Result<std::optional<uint64_t>*> scope_audio_device_index_mut(DeviceScopeState& settings,
                                                                      const ScopeTarget& target) {
  auto scope = find_scope_mut(settings, target);
  if (!scope) return std::move(scope).take_error();
  return &(*scope)->audio_device_index;
}

common::Status set_scope_power_value(DeviceScopeState& settings, const ScopeTarget& target, bool off, Instant now) {
  switch (target.kind) {
    case ScopeTarget::Kind::Device:
      settings.power.set_off(false, now);
      for (auto& output : settings.outputs) power_output(output, off, now);
      return {};
    case ScopeTarget::Kind::Output: {
      auto* output = settings.find_output(target.output_id);
      if (output == nullptr) return common::fail(output_not_found(target.output_id));
      power_output(*output, off, now);
      return {};
    }
    case ScopeTarget::Kind::Segment: {
      auto scope = find_scope_mut(settings, target);
      if (!scope) return std::move(scope).take_error();
      (*scope)->power.set_off(off, now);
      return {};
    }
  }
  return {};
}

common::Status flip_scope_transform(DeviceScopeState& settings, const ScopeTarget& target, bool vertical) {
  switch (target.kind) {
    case ScopeTarget::Kind::Device:
      for (auto& output : settings.outputs) flip_output(output, vertical);
      return {};
    case ScopeTarget::Kind::Output: {
      auto* output = settings.find_output(target.output_id);
      if (output == nullptr) return common::fail(output_not_found(target.output_id));
      flip_output(*output, vertical);
      return {};
    }
    case ScopeTarget::Kind::Segment: {
      auto* output = settings.find_output(target.output_id);
      if (output == nullptr) return common::fail(output_not_found(target.output_id));
      auto* segment = find_segment(*output, target.segment_id);
      if (segment == nullptr) return common::fail(segment_not_found(target.segment_id));
      flip_one(segment->transform, segment->segment_type, vertical);
      return {};
    }
  }
  return {};
}

void clear_descendant_modes(DeviceScopeState& settings, const ScopeTarget& target) {
  switch (target.kind) {
    case ScopeTarget::Kind::Device:
      for (auto& output : settings.outputs) {
        clear_mode(output.mode);
        for (auto& segment : output.segments) clear_mode(segment.mode);
      }
      return;
    case ScopeTarget::Kind::Output:
      if (auto* output = settings.find_output(target.output_id)) {
        for (auto& segment : output->segments) clear_mode(segment.mode);
      }
      return;
    case ScopeTarget::Kind::Segment: return;
  }
}

std::optional<EffectiveMode> resolve_effective_mode(const DeviceScopeState& settings, std::string_view port,
                                                    const ScopeTarget& target, const EffectCatalog& catalog) {
  auto links = chain(settings, target);
  if (!links) return std::nullopt;
  for (const auto& link : *links) {
    const ScopeMode& mode = link.settings->mode;
    if (!mode.selected) continue;
    // The nearest selection decides alone, even when its effect is gone.
    auto params = config::effective_params_of(mode, *mode.selected, catalog);
    if (!params) return std::nullopt;
    EffectiveMode effective;
    effective.effect_id = *mode.selected;
    effective.effective_from = scope_of_target(port, link.target);
    effective.selected_at = mode.selected_at.value_or(Instant{});
    effective.params = nlohmann::json(*params);
    if (!effective.params.is_object()) effective.params = nlohmann::json::object();
    effective.revision = mode.revision;
    effective.paused = mode.paused;
    return effective;
  }
  return std::nullopt;
}

std::optional<Effective<uint8_t>> resolve_effective_brightness(const DeviceScopeState& settings, std::string_view port,
                                                               const ScopeTarget& target,
                                                               const EffectCatalog& catalog) {
  auto links = chain(settings, target);
  if (!links) return std::nullopt;
  for (const auto& link : *links) {
    if (is_device(link.target) || link.settings->mode.has_known_effect(catalog)) {
      return Effective<uint8_t>{link.settings->brightness, scope_of_target(port, link.target)};
    }
  }
  return std::nullopt;
}

Effective<uint64_t> resolve_effective_screen_index(const DeviceScopeState& settings, std::string_view port,
                                                   const ScopeTarget& target, const EffectCatalog& catalog) {
  return resolve_source<uint64_t>(
      settings, port, target, catalog, 0, [](const ScopeSettings& s) -> const auto& { return s.screen_index; },
      [](const std::optional<uint64_t>& v, bool) { return v.has_value(); });
}

Effective<ScreenRegion> resolve_effective_screen_region(const DeviceScopeState& settings, std::string_view port,
                                                        const ScopeTarget& target, const EffectCatalog& catalog) {
  return resolve_source<ScreenRegion>(
      settings, port, target, catalog, ScreenRegion{},
      [](const ScopeSettings& s) -> const auto& { return s.screen_region; },
      [](const ScreenRegion& region, bool device) { return device || !region.is_full(); });
}

Effective<uint64_t> resolve_effective_audio_device_index(const DeviceScopeState& settings, std::string_view port,
                                                         const ScopeTarget& target, const EffectCatalog& catalog) {
  return resolve_source<uint64_t>(
      settings, port, target, catalog, kDefaultAudioDeviceIndex,
      [](const ScopeSettings& s) -> const auto& { return s.audio_device_index; },
      [](const std::optional<uint64_t>& v, bool) { return v.has_value(); });
}

std::optional<SegmentEffectConfig> resolve_segment_effect_config(const DeviceScopeState& settings,
                                                                 std::string_view port, const ScopeTarget& target,
                                                                 const EffectCatalog& catalog, Instant now) {
  const auto* scope = find_scope(settings, target);
  if (scope == nullptr) return std::nullopt;
  std::optional<SegmentEffectConfig> config;
  if (scope->power.off) {
    config.emplace();
    config->effect_id = std::string(kTurnOffEffect);
    config->effective_from = scope_of_target(port, target);
    config->selected_at = scope->power.off_since.value_or(now);
    config->revision = scope->power.revision;
  } else {
    config = resolve_effective_mode(settings, port, target, catalog);
    if (!config) return std::nullopt;
  }
  auto screen_index = resolve_effective_screen_index(settings, port, target, catalog).value;
  auto region = resolve_effective_screen_region(settings, port, target, catalog).value;
  auto audio_index = resolve_effective_audio_device_index(settings, port, target, catalog).value;
  config->params["__screen_index"] = screen_index;
  config->params["__screen_region"] = to_json(region);
  config->params["__audio_device_index"] = audio_index;
  config->revision ^= (screen_index * kIndexMix) ^ region_fingerprint(region) ^ (audio_index * kAudioMix);
  return config;
}

}  // namespace manager::layout
