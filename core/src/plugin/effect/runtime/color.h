#pragma once
// Colour conversion offered to effect scripts.

#include <array>
#include <cstdint>

namespace plugin::effect::runtime {

// Hue in degrees (any value, wrapped into 0..360), saturation and value clamped to 0..1; channels
// rounded half away from zero. Non-finite input never reaches a conversion: a NaN channel is 0 and
// an infinite hue counts as 0.
std::array<uint8_t, 3> hsv_to_rgb_u8(float hue, float saturation, float value);

}  // namespace plugin::effect::runtime
