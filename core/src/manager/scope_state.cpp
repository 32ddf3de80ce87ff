#include "manager/scope_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "logger/log.h"
#include "model/identity.h"

namespace manager {

void ScopePower::set_off(bool value, Instant now) {
  if (off == value) return;
  off = value;
  ++revision;
  if (value) {
    off_since = now;
  } else {
    off_since.reset();
  }
}

SegmentDefinition SegmentScopeState::definition() const {
  return SegmentDefinition{id, name, segment_type, leds_count, matrix, image_url, transform};
}

bool OutputScopeState::is_segmented() const {
  if (!capabilities.editable || segments.empty()) return false;
  return layout::led_total(segments) == leds_count;
}

OutputScopeState* DeviceScopeState::find_output(std::string_view id) {
  auto it = std::find_if(outputs.begin(), outputs.end(), [&](const OutputScopeState& o) { return o.id == id; });
  return it == outputs.end() ? nullptr : &*it;
}

const OutputScopeState* DeviceScopeState::find_output(std::string_view id) const {
  return const_cast<DeviceScopeState*>(this)->find_output(id);
}

namespace {

// The controller's description of an output; the caller keeps or sets the user's settings.
void describe_output(OutputScopeState& output, const resource::controller::ControllerOutput& from) {
  output.id = from.id;
  output.name = from.name;
  output.output_type = from.output_type;
  output.leds_count = from.leds_count;
  output.matrix = from.matrix;
  output.capabilities = from.capabilities;
  output.default_effect = from.default_effect;
}

OutputScopeState new_output(const resource::controller::ControllerOutput& from, const EffectCatalog& catalog) {
  OutputScopeState output;
  describe_output(output, from);
  output.transform = layout::reduce_transform(from.output_type, from.transform);
  config::apply_default_effect(output.mode, from.default_effect, catalog);
  return output;
}

}  // namespace

DeviceScopeState DeviceScopeState::create(const std::vector<resource::controller::ControllerOutput>& outputs,
                                          const EffectCatalog& catalog) {
  DeviceScopeState state;
  state.outputs.reserve(outputs.size());
  for (const auto& output : outputs) state.outputs.push_back(new_output(output, catalog));
  return state;
}

}  // namespace manager

namespace manager::layout {

common::Result<std::optional<std::string>> normalize_nickname(const std::optional<std::string>& nickname) {
  if (!nickname) return std::optional<std::string>{};
  std::string_view trimmed = trim_unicode(*nickname);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (!common::is_short_text(trimmed)) {
    return common::fail(fmt::format("Nickname must be at most {} characters", kMaxNicknameChars));
  }
  return std::optional<std::string>(std::string(trimmed));
}

common::Status validate_segments(OutputScopeState& output, const std::vector<SegmentDefinition>& definitions,
                                 const EffectCatalog& catalog) {
  if (auto s = check_segment_definitions(definitions, output.leds_count, output.capabilities); !s) return s;
  // Each old segment's settings go to the first definition with its id only: an id given twice
  // must not clone one segment's effect and power into two.
  std::map<std::string, ScopeSettings, std::less<>> old_settings;
  for (auto& old : output.segments) old_settings.try_emplace(old.id, std::move(static_cast<ScopeSettings&>(old)));
  std::vector<SegmentScopeState> segments;
  segments.reserve(definitions.size());
  for (const auto& definition : definitions) {
    SegmentScopeState segment;
    if (auto old = old_settings.find(definition.id); old != old_settings.end()) {
      static_cast<ScopeSettings&>(segment) = std::move(old->second);
      old_settings.erase(old);
    }
    segment.id = definition.id;
    segment.name = definition.name;
    segment.segment_type = definition.segment_type;
    segment.leds_count = definition.leds_count;
    segment.matrix = definition.matrix;
    segment.image_url = definition.image_url;
    segment.transform = reduce_transform(definition.segment_type, definition.transform);
    segments.push_back(std::move(segment));
  }
  output.segments = std::move(segments);
  if (output.segments.size() == 1) {
    auto& only = output.segments.front();
    if (only.mode.has_known_effect(catalog)) {
      // A lone segment is the output: its own effect and sources move up.
      output.mode = std::move(only.mode);
      output.brightness = only.brightness;
      output.power = only.power;
      output.screen_index = only.screen_index;
      output.audio_device_index = only.audio_device_index;
      output.screen_region = only.screen_region;
      only.mode = ScopeMode{};
      only.screen_index.reset();
      only.audio_device_index.reset();
      only.screen_region = ScreenRegion{};
    }
    if (only.mode.selected) ++only.mode.revision;
    only.mode.selected.reset();
    only.mode.paused = false;
    only.brightness = 100;
    only.power = ScopePower{};
  }
  return {};
}

}  // namespace manager::layout

namespace manager::config {

common::Status ensure_effect_params(ScopeMode& mode, std::string_view effect_id, const EffectCatalog& catalog) {
  auto defaults = catalog.default_params(effect_id);
  if (!defaults) return common::fail(fmt::format("Effect '{}' not found", effect_id));
  mode.params.try_emplace(std::string(effect_id), std::move(*defaults));
  return {};
}

std::vector<std::string> drop_params_of_unknown_effects(ScopeMode& mode, const EffectCatalog& catalog) {
  std::vector<std::string> dropped;
  for (auto it = mode.params.begin(); it != mode.params.end();) {
    if (catalog.knows(it->first)) {
      ++it;
    } else {
      dropped.push_back(it->first);
      it = mode.params.erase(it);
    }
  }
  return dropped;  // the map is ordered, so the ids already ascend
}

}  // namespace manager::config

namespace manager::config {

namespace {
constexpr std::string_view kConfigLogTarget = "core_lib::manager::config";
}

common::Status set_selected_effect(ScopeMode& mode, std::string_view effect_id, Instant selected_at,
                                   const EffectCatalog& catalog) {
  if (auto ensured = ensure_effect_params(mode, effect_id, catalog); !ensured) return ensured;
  mode.selected = std::string(effect_id);
  mode.selected_at = selected_at;
  mode.paused = false;
  ++mode.revision;
  return {};
}

common::Status effect_params_entry(ScopeMode& mode, std::string_view effect_id, const ParamObject& values,
                                   const EffectCatalog& catalog) {
  if (auto ensured = ensure_effect_params(mode, effect_id, catalog); !ensured) return ensured;
  auto& entry = mode.params[std::string(effect_id)];
  for (const auto& [key, value] : values) entry.insert_or_assign(key, value);
  ++mode.revision;
  return {};
}

std::optional<ParamObject> effective_params_of(const ScopeMode& mode, std::string_view effect_id,
                                               const EffectCatalog& catalog) {
  auto defaults = catalog.default_params(effect_id);
  if (!defaults) return std::nullopt;
  auto stored = mode.params.find(std::string(effect_id));
  if (stored != mode.params.end()) return stored->second;
  return defaults;
}

void apply_default_effect(ScopeMode& mode, const std::optional<std::string>& default_effect,
                          const EffectCatalog& catalog) {
  if (!default_effect) return;
  auto selected = set_selected_effect(mode, *default_effect, std::chrono::steady_clock::now(), catalog);
  if (!selected) {
    logger::warn(kConfigLogTarget, "Default effect specified by plugin not available",
                 {{"effect_id", *default_effect}, {"err", selected.error()}});
  }
}

void apply_plugin_default_effect(DeviceScopeState& settings,
                                 const std::vector<resource::controller::ControllerOutput>& outputs,
                                 const EffectCatalog& catalog) {
  std::map<std::string, OutputScopeState, std::less<>> old;
  for (auto& output : settings.outputs) old.emplace(output.id, std::move(output));
  std::vector<OutputScopeState> reconciled;
  reconciled.reserve(outputs.size());
  for (const auto& from : outputs) {
    auto kept = old.find(from.id);
    if (kept == old.end()) {
      reconciled.push_back(new_output(from, catalog));
      continue;
    }
    OutputScopeState output = std::move(kept->second);
    old.erase(kept);
    describe_output(output, from);
    output.transform = layout::reduce_transform(output.output_type, output.transform);
    if (!output.capabilities.editable || layout::led_total(output.segments) != output.leds_count) {
      output.segments.clear();
    }
    reconciled.push_back(std::move(output));
  }
  settings.outputs = std::move(reconciled);
}

}  // namespace manager::config
