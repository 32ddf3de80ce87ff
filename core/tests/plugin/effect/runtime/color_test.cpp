#include "plugin/effect/runtime/color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace plugin::effect::runtime {
namespace {

TEST(HsvToRgb, Table) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float h, s, v;
    std::array<uint8_t, 3> rgb;
  };
  const Case cases[] = {
      {0, 1, 1, {255, 0, 0}},
      {120, 1, 1, {0, 255, 0}},
      {-120, 1, 1, {0, 0, 255}},    // wraps to 240
      {720, 1, 0.5f, {128, 0, 0}},  // 127.5 rounds away from zero
      {60, 2, 1, {255, 255, 0}},    // saturation above 1 counts as 1
      {300, 1, 1, {255, 0, 255}},
      {0, 0, 1, {255, 255, 255}},
      {30, 1, -3, {0, 0, 0}},
      // Nothing undefined for values a script can pass in.
      {kNan, 1, 1, {255, 0, 0}},
      {kInf, 1, 1, {255, 0, 0}},
      {0, kNan, 1, {255, 255, 255}},
      {0, 1, kNan, {0, 0, 0}},
      {0, 1, kInf, {255, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hsv_to_rgb_u8(c.h, c.s, c.v), c.rgb) << c.h << " " << c.s << " " << c.v;
  }
}

// The conversion written out plainly, as the sector formula reads: the fast one must agree with it
// to the byte over hues on and between the sector edges, negative and beyond a turn.
TEST(HsvToRgb, AgreesWithThePlainFormulaEverywhere) {
  auto plain = [](float hue, float s, float v) {
    float h = std::fmod(hue, 360.0f);
    if (h < 0.0f) h += 360.0f;
    float c = s * v;
    float x = c * (1.0f - std::fabs(std::fmod(h / 60.0f, 2.0f) - 1.0f));
    float m = v - c;
    float r = 0, g = 0, b = 0;
    if (h < 60.0f)
      r = c, g = x;
    else if (h < 120.0f)
      r = x, g = c;
    else if (h < 180.0f)
      g = c, b = x;
    else if (h < 240.0f)
      g = x, b = c;
    else if (h < 300.0f)
      r = x, b = c;
    else
      r = c, b = x;
    auto byte = [](float u) {
      float scaled = std::round(u * 255.0f);
      return static_cast<uint8_t>(scaled <= 0.0f ? 0 : (scaled >= 255.0f ? 255 : scaled));
    };
    return std::array<uint8_t, 3>{byte(r + m), byte(g + m), byte(b + m)};
  };
  for (float hue = -1000.0f; hue < 1500.0f; hue += 0.37f) {
    for (float value : {1.0f, 0.73f}) {
      ASSERT_EQ(hsv_to_rgb_u8(hue, 0.9f, value), plain(hue, 0.9f, value)) << hue;
    }
  }
  for (float edge : {0.0f, 60.0f, 120.0f, 180.0f, 240.0f, 300.0f, 359.99997f, 360.0f, -1e-6f, -360.0f, 1e7f, 719.99994f,
                     -720.0f, 2147483520.0f, 2147483648.0f, -2147483648.0f, 3e9f}) {
    for (float near : {std::nextafter(edge, -1e9f), edge, std::nextafter(edge, 1e9f)}) {
      ASSERT_EQ(hsv_to_rgb_u8(near, 1.0f, 1.0f), plain(near, 1.0f, 1.0f)) << near;
    }
  }
  // Hues of every size a long-running animation reaches, either sign: bit patterns spread over
  // the exponents from 2^-10 to 2^40, and the multiples of 360 and their neighbours up there.
  uint32_t bits = 12345;
  for (int i = 0; i < 200000; ++i) {
    bits = bits * 1664525u + 1013904223u;
    const uint32_t exponent = 117 + (bits >> 8) % 50;
    const uint32_t pattern = (bits & 0x80000000u) | (exponent << 23) | ((bits * 2654435761u) & 0x7FFFFFu);
    float hue = 0;
    std::memcpy(&hue, &pattern, sizeof hue);
    ASSERT_EQ(hsv_to_rgb_u8(hue, 0.8f, 0.9f), plain(hue, 0.8f, 0.9f)) << hue;
  }
  for (float turns = 1; turns < 1e9f; turns *= 3.7f) {
    const float edge = std::round(turns) * 360.0f;
    for (float near : {std::nextafter(edge, 0.0f), edge, std::nextafter(edge, 1e30f)}) {
      ASSERT_EQ(hsv_to_rgb_u8(near, 1.0f, 1.0f), plain(near, 1.0f, 1.0f)) << near;
      ASSERT_EQ(hsv_to_rgb_u8(-near, 1.0f, 1.0f), plain(-near, 1.0f, 1.0f)) << -near;
    }
  }
  // Channels on and beside each rounding edge: grey (saturation 0) shows the value's own byte.
  for (int level = 0; level <= 256; ++level) {
    const float edge = (static_cast<float>(level) - 0.5f) / 255.0f;
    for (float near : {std::nextafter(edge, -1.0f), edge, std::nextafter(edge, 2.0f)}) {
      ASSERT_EQ(hsv_to_rgb_u8(10.0f, 0.0f, near), plain(10.0f, 0.0f, std::clamp(near, 0.0f, 1.0f))) << near;
    }
  }
}

}  // namespace
}  // namespace plugin::effect::runtime
