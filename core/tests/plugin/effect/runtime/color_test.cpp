#include "plugin/effect/runtime/color.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace plugin::effect::runtime
