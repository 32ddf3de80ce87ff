#pragma once
// Reading and changing one scope of a device's settings tree: canonical addressing, the
// accessors, power pushed to the leaves, flips, clearing child selections, and the inheritance
// that decides what each scope actually renders. The caller holds the device's settings lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "manager/scope_state.h"
#include "model/scope.h"

namespace manager {

// A position in the tree, without the port.
struct ScopeTarget {
  enum class Kind : uint8_t { Device, Output, Segment };

  Kind kind = Kind::Device;
  std::string output_id;   // Output and Segment
  std::string segment_id;  // Segment

  static ScopeTarget device() { return {}; }
  static ScopeTarget output(std::string id) { return {Kind::Output, std::move(id), {}}; }
  static ScopeTarget segment(std::string output, std::string segment) {
    return {Kind::Segment, std::move(output), std::move(segment)};
  }
  // Both ids give a segment, the output id alone an output, neither the device; a segment id
  // without an output id is refused.
  static common::Result<ScopeTarget> from_ids(const std::optional<std::string>& output_id,
                                              const std::optional<std::string>& segment_id);

  bool operator==(const ScopeTarget&) const = default;
};

inline constexpr std::string_view kSegmentRequiresOutput = "Invalid scope: segment_id requires output_id";

// The effect a scope actually runs and where it was chosen.
struct EffectiveMode {
  std::string effect_id;
  Scope effective_from;
  Instant selected_at;
  nlohmann::json params = nlohmann::json::object();
  uint64_t revision = 0;
  bool paused = false;
};

// What the frame runner renders for one target: the effective mode with the reserved source
// parameters added and the sources mixed into the revision.
using SegmentEffectConfig = EffectiveMode;

// A setting in effect and the scope that supplied it (none for a built-in default).
template <class T>
struct Effective {
  T value;
  std::optional<Scope> from;
};

inline constexpr std::string_view kTurnOffEffect = "turn_off";
inline constexpr uint64_t kDefaultAudioDeviceIndex = 4294967295;

}  // namespace manager

namespace manager::layout {

const OutputScopeState* find_output(const DeviceScopeState& settings, std::string_view output_id);

// A one-output device is addressed as that output, and the only segment of an output (same id)
// as the output; everything else stays as requested, also when it does not exist.
ScopeTarget resolve_scope(const DeviceScopeState& settings, ScopeTarget requested);
Scope scope_of_target(std::string_view port, const ScopeTarget& target);

// The scope's settings; nothing for a missing output or segment.
const ScopeSettings* find_scope(const DeviceScopeState& settings, const ScopeTarget& target);
// The same for writing: "Output '{}' not found" / "Segment '{}' not found" instead.
common::Result<ScopeSettings*> find_scope_mut(DeviceScopeState& settings, const ScopeTarget& target);

const ScopeMode* scope_settings(const DeviceScopeState& settings, const ScopeTarget& target);
common::Result<ScopeMode*> scope_settings_mut(DeviceScopeState& settings, const ScopeTarget& target);
const ScopePower* scope_power(const DeviceScopeState& settings, const ScopeTarget& target);
std::optional<uint8_t> scope_brightness(const DeviceScopeState& settings, const ScopeTarget& target);
common::Result<uint8_t*> set_scope_brightness_value(DeviceScopeState& settings, const ScopeTarget& target);
// Outer optional: the scope exists; inner: a value is set.
std::optional<std::optional<uint64_t>> scope_screen_index(const DeviceScopeState& settings, const ScopeTarget& target);
common::Result<std::optional<uint64_t>*> scope_screen_index_mut(DeviceScopeState& settings, const ScopeTarget& target);
std::optional<ScreenRegion> scope_screen_region(const DeviceScopeState& settings, const ScopeTarget& target);
common::Result<ScreenRegion*> scope_screen_region_mut(DeviceScopeState& settings, const ScopeTarget& target);
std::optional<std::optional<uint64_t>> scope_audio_device_index(const DeviceScopeState& settings,
                                                                const ScopeTarget& target);
common::Result<std::optional<uint64_t>*> scope_audio_device_index_mut(DeviceScopeState& settings,
                                                                      const ScopeTarget& target);

// Switches power at the leaves below the target (segments of a segmented output, plain outputs);
// the device's and a segmented output's own flags are cleared on the way. Checks before it
// changes anything.
common::Status set_scope_power_value(DeviceScopeState& settings, const ScopeTarget& target, bool off,
                                     Instant now = std::chrono::steady_clock::now());
// Flips by layout kind; a segmented output flips its segments instead of itself.
common::Status flip_scope_transform(DeviceScopeState& settings, const ScopeTarget& target, bool vertical);
// The scopes below the target lose their selection (revision +1 where one was present, pause
// ended); their params stay.
void clear_descendant_modes(DeviceScopeState& settings, const ScopeTarget& target);

// The first scope up the chain with a selection decides: its effect when the catalog knows it,
// nothing otherwise. Nothing for a missing output or segment.
std::optional<EffectiveMode> resolve_effective_mode(const DeviceScopeState& settings, std::string_view port,
                                                    const ScopeTarget& target, const EffectCatalog& catalog);
// From the first scope up the chain with its own mode, else the device. Nothing when missing.
std::optional<Effective<uint8_t>> resolve_effective_brightness(const DeviceScopeState& settings, std::string_view port,
                                                               const ScopeTarget& target, const EffectCatalog& catalog);
Effective<uint64_t> resolve_effective_screen_index(const DeviceScopeState& settings, std::string_view port,
                                                   const ScopeTarget& target, const EffectCatalog& catalog);
Effective<ScreenRegion> resolve_effective_screen_region(const DeviceScopeState& settings, std::string_view port,
                                                        const ScopeTarget& target, const EffectCatalog& catalog);
Effective<uint64_t> resolve_effective_audio_device_index(const DeviceScopeState& settings, std::string_view port,
                                                         const ScopeTarget& target, const EffectCatalog& catalog);

// What the runner renders at the target: "turn_off" when the target itself is off, else its
// effective mode; the three reserved source parameters added. Nothing when there is no effect.
std::optional<SegmentEffectConfig> resolve_segment_effect_config(const DeviceScopeState& settings,
                                                                 std::string_view port, const ScopeTarget& target,
                                                                 const EffectCatalog& catalog,
                                                                 Instant now = std::chrono::steady_clock::now());

}  // namespace manager::layout
