#include "plugin/effect/runtime/color.h"

#include <algorithm>
#include <cmath>

namespace plugin::effect::runtime {
namespace {

float unit(float v) {
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

uint8_t channel(float c) {
  float scaled = std::round(c * 255.0f);  // std::round rounds half away from zero
  if (!(scaled > 0.0f)) return 0;         // also NaN
  return scaled >= 255.0f ? 255 : static_cast<uint8_t>(scaled);
}

}  // namespace

std::array<uint8_t, 3> hsv_to_rgb_u8(float hue, float saturation, float value) {
  float h = !std::isfinite(hue) ? 0.0f : (hue >= 0.0f && hue < 360.0f ? hue : std::fmod(hue, 360.0f));
  if (h < 0.0f) h += 360.0f;
  float s = unit(saturation);
  float v = unit(value);
  float c = s * v;
  // fmod(h / 60, 2) without the library call: h / 60 lies in [0, 6), where cutting off the sector
  // is exact, so the result is the same to the bit.
  const float sector_position = h / 60.0f;
  const int sector = static_cast<int>(sector_position);
  const float within_two = sector_position - static_cast<float>(sector & ~1);
  float x = c * (1.0f - std::fabs(within_two - 1.0f));
  float m = v - c;
  float r = 0, g = 0, b = 0;
  if (h < 60.0f) {
    r = c, g = x;
  } else if (h < 120.0f) {
    r = x, g = c;
  } else if (h < 180.0f) {
    g = c, b = x;
  } else if (h < 240.0f) {
    g = x, b = c;
  } else if (h < 300.0f) {
    r = x, b = c;
  } else {
    r = c, b = x;
  }
  return {channel(r + m), channel(g + m), channel(b + m)};
}

}  // namespace plugin::effect::runtime
