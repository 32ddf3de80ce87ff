#pragma once
// A running effect instance: renders one segment's colours on every frame. An instance is made
// for one segment, owned by that segment and used from its device's frame-runner thread only;
// destroying it runs the implementation's shutdown.

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plugin::effect {

// Leads the error of an instance whose loading ran past its time limit (a top-level chunk or
// on_init that never ends): the same code would only be cut off again, so callers do not retry
// it until the code or the user's choice changes.
inline constexpr std::string_view kLoadCutOffText = "Effect loading cut off at its time limit: ";

// Time since the effect was selected, as whole seconds and nanoseconds.
struct EffectTime {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
};

class Effect {
 public:
  virtual ~Effect() = default;

  virtual std::string_view id() const = 0;
  virtual std::string_view name() const = 0;
  // Renders into `frame` (three bytes per LED, red first; cell (x, y) at LED y * width + x). The
  // buffer still holds the previous frame's colours when the call begins.
  virtual void tick(EffectTime time, std::span<uint8_t> frame) = 0;
  // The grid the instance renders; called once, before the first parameters.
  virtual void set_frame_info(uint64_t width, uint64_t height) = 0;
  // The parameters, including the reserved "__screen_index", "__screen_region" and
  // "__audio_device_index"; again whenever the segment's configuration changes.
  virtual void apply_params(nlohmann::json params) = 0;
  // False while the instance has nothing meaningful to show yet (a capture without a frame).
  virtual bool is_active() const = 0;
  // Any thread: asks a call into the effect that is running, and every later one, to end soon;
  // the instance is about to be dropped.
  virtual void request_stop() noexcept {}
};

}  // namespace plugin::effect
