#include "plugin/effect/runtime/color.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace plugin::effect::runtime {
namespace {

float unit(float v) {
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

// c * 255 rounded half away from zero, as std::round gives, without its library call or a branch
// on the value. c is never negative nor NaN here (at most a rounding above 1), and the cut-off
// fraction of a float in 0..256 is exact.
uint8_t channel(float c) {
  const float scaled = c * 255.0f;
  const int whole = static_cast<int>(scaled);
  const int rounded = whole + (scaled - static_cast<float>(whole) >= 0.5f ? 1 : 0);
  return static_cast<uint8_t>(std::min(rounded, 255));
}

// std::fmod(hue, 360) without its library call where the same value comes exactly. Below 2^31 in
// magnitude a float's quotient by 360 lies further from a whole number than the rounding of
// h * (1 / 360) in double can move it, so the cut-off quotient is right; h less that multiple of
// 360 is exact in double, and fmod's result is representable as a float, so the narrowing is exact.
float wrap_degrees(float hue) {
  if (!(std::fabs(hue) < 2147483648.0f)) return std::fmod(hue, 360.0f);
  const double h = hue;
  return static_cast<float>(h - static_cast<double>(static_cast<int64_t>(h * (1.0 / 360.0))) * 360.0);
}

}  // namespace

std::array<uint8_t, 3> hsv_to_rgb_u8(float hue, float saturation, float value) {
  float h = !std::isfinite(hue) ? 0.0f : (hue >= 0.0f && hue < 360.0f ? hue : wrap_degrees(hue));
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
  // The hue's sector as the edges 60, 120 ... 300 place it, and which of C, X and 0 it gives to
  // red, green and blue: counted and looked up, since branching on a hue that changes from LED to
  // LED is mispredicted.
  const int edge = (h >= 60.0f) + (h >= 120.0f) + (h >= 180.0f) + (h >= 240.0f) + (h >= 300.0f);
  static constexpr uint8_t kPick[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
  const float parts[3] = {c, x, 0.0f};
  const float r = parts[kPick[edge][0]], g = parts[kPick[edge][1]], b = parts[kPick[edge][2]];
  return {channel(r + m), channel(g + m), channel(b + m)};
}

}  // namespace plugin::effect::runtime
