#pragma once
// The settings tree of one device: the device level, one entry per output of its active
// controller and one per segment of an output, each holding the same scope settings (effect,
// power, brightness, capture sources). Built from the controller's outputs, reconciled when they
// change, and guarded by the device's settings lock. The accessors and inheritance rules that
// walk the tree are in manager/layout/tree.h.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "manager/persisted.h"
#include "model/layout.h"
#include "model/screen_region.h"
#include "plugin/effect/catalog.h"
#include "resource/controller/controller.h"

namespace manager {

using Instant = std::chrono::steady_clock::time_point;

// What the settings code asks of the effect catalog: the default parameters.
using EffectCatalog = plugin::effect::catalog::EffectDefaults;

// The effect part of a scope.
struct ScopeMode {
  std::optional<std::string> selected;
  std::optional<Instant> selected_at;
  EffectParams params;  // effect id -> its parameters, kept per effect
  uint64_t revision = 0;
  bool paused = false;

  bool has_known_effect(const EffectCatalog& catalog) const { return selected && catalog.knows(*selected); }
  bool operator==(const ScopeMode&) const = default;
};

struct ScopePower {
  bool off = false;
  std::optional<Instant> off_since;
  uint64_t revision = 0;

  // Stores a changed value: +1 revision, off_since set when switching off and cleared when on.
  void set_off(bool value, Instant now = std::chrono::steady_clock::now());
  bool operator==(const ScopePower&) const = default;
};

// The settings every scope holds, whatever its level.
struct ScopeSettings {
  ScopeMode mode;
  ScopePower power;
  uint8_t brightness = 100;
  std::optional<uint64_t> screen_index;
  std::optional<uint64_t> audio_device_index;
  ScreenRegion screen_region;  // on an output or segment, Full counts as not set

  bool operator==(const ScopeSettings&) const = default;
};

struct SegmentScopeState : ScopeSettings {
  std::string id;
  std::string name;
  SegmentType segment_type = SegmentType::Single;
  uint64_t leds_count = 0;
  std::optional<MatrixMap> matrix;
  std::optional<std::string> image_url;
  LayoutTransform transform;

  SegmentDefinition definition() const;
  bool operator==(const SegmentScopeState&) const = default;
};

struct OutputScopeState : ScopeSettings {
  std::string id;
  std::string name;
  std::optional<std::string> nickname;
  SegmentType output_type = SegmentType::Single;
  uint64_t leds_count = 0;
  std::optional<MatrixMap> matrix;
  OutputCapabilities capabilities;
  std::optional<std::string> default_effect;
  LayoutTransform transform;
  std::vector<SegmentScopeState> segments;

  // Editable, with segments whose LED counts add up to the output's.
  bool is_segmented() const;
  bool operator==(const OutputScopeState&) const = default;
};

struct DeviceScopeState : ScopeSettings {
  std::optional<std::string> nickname;
  std::vector<OutputScopeState> outputs;

  // A tree for a controller's outputs, in its order, each new output with the controller's
  // default effect selected when the catalog knows it. The device level starts with defaults.
  static DeviceScopeState create(const std::vector<resource::controller::ControllerOutput>& outputs,
                                 const EffectCatalog& catalog);

  OutputScopeState* find_output(std::string_view id);
  const OutputScopeState* find_output(std::string_view id) const;
  // Every field, the params included: the frame runner rebuilds its work whenever this differs.
  bool operator==(const DeviceScopeState&) const = default;
};

}  // namespace manager

namespace manager::layout {

inline constexpr size_t kMaxNicknameChars = common::kMaxShortTextChars;

// Nothing stays nothing; otherwise trimmed, blank gives nothing, more than 64 characters is an
// error.
common::Result<std::optional<std::string>> normalize_nickname(const std::optional<std::string>& nickname);

// Checks the definitions for the output, then replaces its segments: segments matched by id keep
// their settings, new ones start with defaults. A single remaining segment hands its own known
// effect up to the output and is reset. On error the output is unchanged.
common::Status validate_segments(OutputScopeState& output, const std::vector<SegmentDefinition>& definitions,
                                 const EffectCatalog& catalog);

}  // namespace manager::layout

namespace manager::config {

// Adds the catalog's defaults for an effect whose params are missing; "Effect '{}' not found"
// when the catalog does not know it.
common::Status ensure_effect_params(ScopeMode& mode, std::string_view effect_id, const EffectCatalog& catalog);
// Removes the params of effects the catalog does not know; gives their ids in ascending order.
std::vector<std::string> drop_params_of_unknown_effects(ScopeMode& mode, const EffectCatalog& catalog);

// The one way a scope's own effect is chosen: params ensured, selection and instant stored (also
// for the effect already selected), pause ended, revision +1. On error nothing changes.
common::Status set_selected_effect(ScopeMode& mode, std::string_view effect_id, Instant selected_at,
                                   const EffectCatalog& catalog);
// Merges `values` into the effect's params (each given key replaced whole, others kept), the
// entry starting from the catalog's defaults; revision +1, also for no values. On error nothing
// changes.
common::Status effect_params_entry(ScopeMode& mode, std::string_view effect_id, const ParamObject& values,
                                   const EffectCatalog& catalog);
// What the effect runs with at this scope: the stored entry as it is, else the catalog's
// defaults; nothing when the catalog does not know the effect.
std::optional<ParamObject> effective_params_of(const ScopeMode& mode, std::string_view effect_id,
                                               const EffectCatalog& catalog);
// Selects a new output's default effect; an effect the catalog lacks is logged and skipped.
void apply_default_effect(ScopeMode& mode, const std::optional<std::string>& default_effect,
                          const EffectCatalog& catalog);
// Reconciles the tree with the controller's current outputs: outputs kept by id keep their
// nickname, flips and settings (segments only while they still fit), new ids get a fresh entry
// with the default effect, vanished ids are dropped. The device level is not touched.
void apply_plugin_default_effect(DeviceScopeState& settings,
                                 const std::vector<resource::controller::ControllerOutput>& outputs,
                                 const EffectCatalog& catalog);

}  // namespace manager::config
