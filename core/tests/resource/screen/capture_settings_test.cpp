#include "resource/screen/capture_settings.h"

#include <gtest/gtest.h>

namespace resource::screen {
namespace {

TEST(CaptureBudget, SnapsToTheNearestBudgetLargerOnATie) {
  struct Case {
    uint32_t in, out;
  };
  for (auto c : {Case{0, 0}, Case{1, 576}, Case{576, 576}, Case{1440, 2304}, Case{1439, 576}, Case{2952, 3600},
                 Case{2951, 2304}, Case{3000, 3600}, Case{2073600, 2073600}, Case{4294967295u, 2073600}}) {
    EXPECT_EQ(snap_capture_pixels(c.in), c.out) << c.in;
  }
}

TEST(CaptureRate, ClampsToOneThroughSixty) {
  EXPECT_EQ(clamp_capture_fps(0), 1);
  EXPECT_EQ(clamp_capture_fps(30), 30);
  EXPECT_EQ(clamp_capture_fps(255), 60);
  EXPECT_EQ(clamp_capture_fps(256), 60);  // saturates, never wraps
}

TEST(CaptureMethodNames, ParseIgnoresCase) {
  EXPECT_EQ(parse_capture_method("GDI"), CaptureMethod::Gdi);
  EXPECT_EQ(parse_capture_method("Graphics"), CaptureMethod::Graphics);
  EXPECT_EQ(parse_capture_method("dxgi"), CaptureMethod::Dxgi);
  EXPECT_FALSE(parse_capture_method("dxgi ").has_value());
}

TEST(CaptureSettingsApply, UnknownMethodKeepsTheCurrentOne) {
  CaptureSettings settings;
  settings.set_method(CaptureMethod::Gdi);
  settings.apply({3000, 0, "metal"});
  EXPECT_EQ(settings.to_dto(), (api::dto::ScreenCaptureConfigDto{3600, 1, "gdi"}));
  EXPECT_FALSE(settings.set_max_pixels(3600));
  EXPECT_TRUE(settings.set_max_pixels(0));
}

}  // namespace
}  // namespace resource::screen
