#pragma once
// The scope operations: reading and changing one scope (device, output or segment) of one
// device's settings. Each works on the in-memory tree only and returns a value or an error text;
// saving the device's file, linked control and "devices-changed" are the caller's. A failed
// operation leaves the settings as they were.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/device_records.h"
#include "model/layout.h"
#include "model/scope.h"
#include "model/screen_region.h"

namespace manager {
class DeviceManager;
}

namespace manager::operations {

enum class FlipAxis : uint8_t { Horizontal, Vertical };

// "horizontal" or "vertical", exactly; anything else gives nothing.
std::optional<FlipAxis> parse_flip_axis(std::string_view text);

// How long one scope has run its effect, collected at shutdown.
struct EffectUsageRecord {
  std::string device_id;  // the device's identity key, not its port
  std::string effect_id;
  std::string scope;  // "device", "output:<o>" or "segment:<o>:<s>"
  uint64_t duration_secs = 0;

  bool operator==(const EffectUsageRecord&) const = default;
};

// Nicknames are normalised first (blank clears; more than 64 characters is refused).
common::Status set_device_nickname(DeviceManager& manager, std::string_view port,
                                   const std::optional<std::string>& nickname);
// "Output not found" for an output the device lacks.
common::Status set_output_nickname(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                   const std::optional<std::string>& nickname);
// Replaces an editable output's segments; a changed LED total goes to the controller first. A
// refusal by the checks or the controller restores the tree.
common::Status set_output_segments(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                   std::vector<SegmentDefinition> segments);
common::Status flip_scope_layout(DeviceManager& manager, const Scope& scope, FlipAxis axis);
// Stored unchanged (values above 100 included); refused where the scope follows its parent.
common::Status set_scope_brightness(DeviceManager& manager, const Scope& scope, uint8_t brightness);
// Validates `params` against the effect in effect at the scope and merges them into its entry; a
// following scope first takes over its parent's effect (same effect time). A caller that names the
// effect its values were made for (`for_effect`) is refused when another effect is in force now,
// so a change made in a stale view never lands on the effect chosen since. A refused update
// changes nothing.
common::Status update_scope_effect_params(DeviceManager& manager, const Scope& scope, nlohmann::json params,
                                          std::optional<std::string_view> for_effect = std::nullopt);
// Drops the stored params of the scope's own effect, so the catalog's defaults apply again.
common::Status reset_scope_effect_params(DeviceManager& manager, const Scope& scope);
common::Status set_scope_screen_region(DeviceManager& manager, const Scope& scope, ScreenRegion region);
common::Result<api::dto::ScreenState> get_scope_screen_state(DeviceManager& manager, const Scope& scope);
common::Result<api::dto::AudioDeviceState> get_scope_audio_device_index(DeviceManager& manager, const Scope& scope);
// One record per scope with a known effect selected, timed from its selection to `now`.
std::vector<EffectUsageRecord> collect_effect_usage(
    DeviceManager& manager, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace manager::operations
