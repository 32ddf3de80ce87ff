#pragma once
// The living effect of one rendered range (a whole output or one segment): the effect instance
// with its clock and pause accounting, a 120 ms cross-fade after every start and switch, and a
// switch to a new effect that waits until the new instance reports itself active. Owned and used
// by one frame-runner thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "manager/layout/tree.h"
#include "plugin/effect/catalog.h"
#include "plugin/effect/effect.h"
#include "resource/controller/controller.h"

namespace manager::runner {

using Duration = std::chrono::steady_clock::duration;
// RGB triples, three bytes per LED.
using ColorBuffer = std::vector<uint8_t>;

inline constexpr Duration kFadeDuration = std::chrono::milliseconds(120);
// A new effect that does not report itself active within this time is given up.
inline constexpr Duration kPendingSwitchLimit = std::chrono::seconds(5);

// width × height, at least 1; 1 when the product does not fit in 64 bits.
uint64_t grid_led_count(uint64_t width, uint64_t height);

// The built-in effect a switched-off range runs: black, always ready.
class TurnOffEffect final : public plugin::effect::Effect {
 public:
  std::string_view id() const override { return kTurnOffEffect; }
  std::string_view name() const override { return "Turn Off"; }
  void tick(plugin::effect::EffectTime, std::span<uint8_t> frame) override;
  void set_frame_info(uint64_t, uint64_t) override {}
  void apply_params(nlohmann::json) override {}
  bool is_active() const override { return true; }
};

using EffectPtr = std::unique_ptr<plugin::effect::Effect>;

struct PendingSwitch {
  std::string effect_id;
  ColorBuffer buffer;
  Instant time_base;
  Instant requested_at;
  EffectPtr effect;
  uint64_t revision = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  bool ready = false;
};

// Settings whose switch failed; not tried again until something in them changes.
struct FailedSwitch {
  std::string effect_id;
  Instant time_base;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t revision = 0;

  bool operator==(const FailedSwitch&) const = default;
};

class SegmentRuntime {
 public:
  std::string effect_id;
  ColorBuffer displayed;
  ColorBuffer fade_to;
  std::optional<ColorBuffer> fade_from;
  Instant fade_started_at;
  Duration fade_duration = kFadeDuration;
  std::optional<PendingSwitch> pending;
  // A pending switch whose effect never reported itself active.
  std::optional<FailedSwitch> failed_switch;
  Instant time_base;
  Duration paused_total = Duration::zero();
  std::optional<Instant> paused_since;
  EffectPtr effect;
  uint64_t revision = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  bool paused = false;

  // Afterwards `displayed` holds the range's colours for this frame.
  void render_frame(Instant now);
  // Warms a pending effect up and marks it ready once it reports itself active.
  void advance_pending_switch(Instant now);
};

// "turn_off" needs no catalog; any other id is made by the catalog, then given its grid and
// parameters.
common::Result<EffectPtr> instantiate_segment_effect(const plugin::effect::catalog::EffectCatalog& catalog,
                                                     std::string_view effect_id, uint64_t width, uint64_t height,
                                                     const nlohmann::json& params);
// A runtime that fades in from black over 120 ms.
common::Result<SegmentRuntime> create_segment_runtime(const plugin::effect::catalog::EffectCatalog& catalog,
                                                      const SegmentEffectConfig& config, uint64_t width,
                                                      uint64_t height, Instant now);
// Brings the runtime up to date with the range's configuration: new parameters go to the running
// effect; a new effect, selection instant or grid starts a pending switch. The error of an effect
// that cannot be made for a switch: the range has left the running effect all the same, so the
// caller drops the runtime, and the old effect with all it holds goes with it.
common::Status update_segment_runtime(const plugin::effect::catalog::EffectCatalog& catalog, SegmentRuntime& runtime,
                                      const SegmentEffectConfig& config, uint64_t width, uint64_t height, Instant now);

// Gives the output a new LED count, then (with `black`) writes that many dark LEDs to it, both
// under one hold of the controller's lock so no frame comes between them.
common::Status set_controller_output_led_count(resource::controller::LockedController& controller,
                                               std::string_view output_id, uint64_t leds_count, bool black);

}  // namespace manager::runner
