#include "manager/persisted_apply.h"

#include <chrono>
#include <limits>

#include "logger/log.h"
#include "model/params.h"

namespace manager::persisted {

namespace {

constexpr std::string_view kLogTarget = "core_lib::manager";

// The persisted form of an output or segment scope; brightness is kept only where it matters.
template <class Persisted>
void export_scope(Persisted& out, const ScopeSettings& scope, const EffectCatalog& catalog) {
  bool known = scope.mode.has_known_effect(catalog);
  if (known) out.selected = scope.mode.selected;
  out.params = scope.mode.params;
  if (known || scope.brightness != 100) out.brightness = scope.brightness;
  out.screen_index = scope.screen_index;
  out.screen_region = scope.screen_region;
  out.audio_device_index = scope.audio_device_index;
  out.power_off = scope.power.off;
}

template <class Persisted>
void apply_scope(ScopeSettings& scope, std::string_view port, const Persisted& stored, const EffectCatalog& catalog) {
  scope.brightness = stored.brightness.value_or(100);
  scope.screen_index = stored.screen_index;
  scope.screen_region = stored.screen_region;
  scope.audio_device_index = stored.audio_device_index;
  scope.power.set_off(stored.power_off);
  validate_persisted_effects(scope.mode, port, stored.selected, stored.params, catalog);
}

void apply_layout(OutputScopeState& output, std::string_view port, const PersistedOutputLayout& stored,
                  const EffectCatalog& catalog, const SetOutputLedCount& set_output_led_count) {
  auto nickname = layout::normalize_nickname(stored.nickname);
  if (nickname) {
    output.nickname = std::move(*nickname);
  } else {
    logger::warn(kLogTarget, "[config] Skip invalid persisted output nickname",
                 {{"port", port}, {"output", output.id}, {"err", nickname.error()}});
    output.nickname.reset();
  }
  output.transform = layout::reduce_transform(output.output_type, stored.transform);
  if (!output.capabilities.editable || stored.segments.empty()) return;

  OutputScopeState before = output;
  // A stored total past 64 bits fails the range check below, so such a layout is skipped.
  const uint64_t total = layout::led_total(stored.segments).value_or(std::numeric_limits<uint64_t>::max());
  output.leds_count = total;
  if (auto valid = layout::validate_segments(output, stored.segments, catalog); !valid) {
    output = std::move(before);
    logger::warn(kLogTarget, "[config] Skip invalid persisted layout",
                 {{"port", port}, {"output", output.id}, {"err", valid.error()}});
    return;
  }
  if (total == before.leds_count) return;
  auto pushed = set_output_led_count ? set_output_led_count(output.id, total)
                                     : common::Status(common::fail("No controller to apply the LED count"));
  if (!pushed) {
    output = std::move(before);
    logger::warn(kLogTarget, "[config] Failed to apply persisted output LED count to controller; rolling back layout",
                 {{"port", port}, {"output", output.id}, {"err", pushed.error()}});
  }
}

// A stored value past the bounds of every value a client may set (a file written before they held,
// or edited by hand) would go to every client with the device record: it takes its default, and
// goes when it has none. A default is kept as it is.
void reset_params_past_bounds(EffectParams& params, std::string_view port, const EffectCatalog& catalog) {
  for (auto& [effect, values] : params) {
    std::optional<ParamObject> defaults;
    for (auto it = values.begin(); it != values.end();) {
      if (within_param_bounds(it->second)) {
        ++it;
        continue;
      }
      if (!defaults) defaults = catalog.default_params(effect).value_or(ParamObject{});
      auto fallback = defaults->find(it->first);
      if (fallback != defaults->end() && fallback->second == it->second) {
        ++it;
        continue;
      }
      logger::warn(kLogTarget, "[config] Persisted param value past its bounds; using its default",
                   {{"port", port}, {"effect", effect}, {"param", it->first}});
      if (fallback == defaults->end()) {
        it = values.erase(it);
      } else {
        it->second = fallback->second;
        ++it;
      }
    }
  }
}

// Leaves "off" only at the leaves: segments of segmented outputs, and plain outputs.
void normalize_power(DeviceScopeState& settings) {
  for (auto& output : settings.outputs) {
    if (!output.is_segmented() || !output.power.off) continue;
    for (auto& segment : output.segments) segment.power.set_off(true);
    output.power.set_off(false);
  }
  if (!settings.power.off) return;
  for (auto& output : settings.outputs) {
    if (output.is_segmented()) {
      output.power.set_off(false);
      for (auto& segment : output.segments) segment.power.set_off(true);
    } else {
      output.power.set_off(true);
    }
  }
  settings.power.set_off(false);
}

}  // namespace

PersistedDeviceConfig export_device_config(const DeviceExportView& device, const EffectCatalog& catalog) {
  const auto& settings = device.settings;
  PersistedDeviceConfig config;
  auto& section = config.device;
  auto& effects = config.effects;

  for (const auto& output : settings.outputs) {
    if (output.nickname || !output.segments.empty() || output.transform.any()) {
      PersistedOutputLayout entry{output.nickname, output.transform, {}};
      for (const auto& segment : output.segments) entry.segments.push_back(segment.definition());
      section.layout.insert_or_assign(output.id, std::move(entry));
    }
    PersistedOutputEffectsConfig out;
    out.id = output.id;
    export_scope(out, output, catalog);
    for (const auto& segment : output.segments) {
      PersistedSegmentEffectsConfig seg;
      seg.id = segment.id;
      export_scope(seg, segment, catalog);
      out.segments.push_back(std::move(seg));
    }
    effects.outputs.push_back(std::move(out));
  }

  section.nickname = settings.nickname;
  for (const auto& identity : device.candidate_identities) {
    section.identity_aliases.push_back(PersistedIdentityAlias::from_identity(identity));
  }
  section.device_path_history = {device.device_path};
  section.preferred_controller_id = device.preferred_controller_id;
  section.last_seen_device_path = device.device_path;
  section.last_seen_controller_id = device.active_controller_id;

  if (settings.mode.has_known_effect(catalog)) effects.selected = settings.mode.selected;
  effects.params = settings.mode.params;
  effects.brightness = settings.brightness;
  effects.screen_index = settings.screen_index;
  effects.screen_region = settings.screen_region;
  effects.audio_device_index = settings.audio_device_index;
  effects.power_off = settings.power.off;

  normalize_persisted_config(config, device.device_id);
  return config;
}

common::Status apply_persisted_device_config(DeviceScopeState& settings, std::string_view port,
                                             const PersistedDeviceConfig& config, const EffectCatalog& catalog,
                                             const SetOutputLedCount& set_output_led_count) {
  auto nickname = layout::normalize_nickname(config.device.nickname);
  if (nickname) {
    settings.nickname = std::move(*nickname);
  } else {
    logger::warn(kLogTarget, "[config] Skip invalid persisted device nickname",
                 {{"port", port}, {"err", nickname.error()}});
    settings.nickname.reset();
  }

  const auto& effects = config.effects;
  settings.brightness = effects.brightness;
  settings.screen_index = effects.screen_index;
  settings.screen_region = effects.screen_region;
  settings.audio_device_index = effects.audio_device_index;
  settings.power.set_off(effects.power_off);

  for (const auto& [output_id, stored] : config.device.layout) {
    if (auto* output = settings.find_output(output_id)) {
      apply_layout(*output, port, stored, catalog, set_output_led_count);
    }
  }

  validate_persisted_effects(settings.mode, port, effects.selected, effects.params, catalog);

  for (const auto& stored : effects.outputs) {
    auto* output = settings.find_output(stored.id);
    if (output == nullptr) continue;
    apply_scope(*output, port, stored, catalog);
    for (const auto& stored_segment : stored.segments) {
      auto segment = std::find_if(output->segments.begin(), output->segments.end(),
                                  [&](const SegmentScopeState& s) { return s.id == stored_segment.id; });
      if (segment != output->segments.end()) apply_scope(*segment, port, stored_segment, catalog);
    }
  }

  normalize_power(settings);
  return {};
}

void validate_persisted_effects(ScopeMode& mode, std::string_view port, const std::optional<std::string>& selected,
                                const EffectParams& params, const EffectCatalog& catalog) {
  mode.params = params;
  mode.selected.reset();
  mode.paused = false;
  for (const auto& effect : config::drop_params_of_unknown_effects(mode, catalog)) {
    if (selected && effect == *selected) continue;
    logger::warn(kLogTarget, "[config] Persisted params reference unknown effect; dropping stored params",
                 {{"effect", effect}});
  }
  reset_params_past_bounds(mode.params, port, catalog);
  if (selected) {
    if (auto ensured = config::ensure_effect_params(mode, *selected, catalog)) {
      mode.selected = selected;
      mode.selected_at = std::chrono::steady_clock::now();
    } else {
      logger::warn(
          kLogTarget,
          std::string("[config] Persisted effect not found in catalog; clearing selection: ") + ensured.error(),
          {{"effect", *selected}});
    }
  }
  ++mode.revision;
}

}  // namespace manager::persisted
