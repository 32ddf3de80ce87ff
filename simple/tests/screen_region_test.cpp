#include "lib/screen_region.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tevra::region {
namespace {

TEST(PickMonitor, SizeMatchBeatsIndexThenIndex) {
  std::vector<Monitor> two{{0, 0, 1920, 1080, 1}, {1920, 0, 2560, 1440, 2}};
  std::vector<Monitor> same{{0, 0, 1920, 1080, 1}, {1920, 0, 1920, 1080, 1}};
  struct Case {
    const std::vector<Monitor>* monitors;
    uint64_t index;
    std::optional<uint32_t> width, height;
    std::optional<Monitor> want;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {&two, 0, 2560, 1440, two[1], ""},
           {&two, 1, 1920, 1080, two[0], ""},
           {&two, 7, 2560, 1440, two[1], ""},  // a match needs no valid index
           {&same, 1, 1920, 1080, same[0], ""},
           {&two, 1, 2560, std::nullopt, two[1], ""},
           {&two, 0, 1000, 1000, two[0], ""},
           {&two, 2, std::nullopt, std::nullopt, std::nullopt, "Display index 2 out of range (have 2 monitors)"},
           {&two, 2, 1000, 1000, std::nullopt, "Display index 2 out of range (have 2 monitors)"},
       }) {
    auto got = pick_monitor(*c.monitors, c.index, c.width, c.height);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.want) << c.index;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  EXPECT_EQ(pick_monitor({}, 0, std::nullopt, std::nullopt).error(), "Display index 0 out of range (have 0 monitors)");
}

TEST(OverlaySize, LimitsAndTexts) {
  EXPECT_TRUE(check_overlay_size(1920, 1080).ok());
  EXPECT_TRUE(check_overlay_size(2147483647, 1).ok());
  EXPECT_EQ(check_overlay_size(2147483648, 2147483648).error(),
            "Monitor width 2147483648 exceeds Win32 window size limits");
  EXPECT_EQ(check_overlay_size(10, 4294967295).error(), "Monitor height 4294967295 exceeds Win32 window size limits");
  EXPECT_EQ(check_overlay_size(0, 1080).error(), "Target monitor has an invalid size");
  EXPECT_EQ(check_overlay_size(1920, 0).error(), "Target monitor has an invalid size");
}

TEST(OverlayDrag, ReleaseGeometry) {
  struct Case {
    int32_t x0, y0, x1, y1;
    std::optional<Region> want;
  };
  for (const auto& c : std::vector<Case>{
           {100, 100, 50, 300, Region{50, 100, 50, 200}},
           {10, 10, 13, 13, Region{10, 10, 3, 3}},
           {10, 10, 12, 60, std::nullopt},                    // 2 x 50
           {10, 10, 60, 12, std::nullopt},                    // 50 x 2
           {10, 10, 10, 10, std::nullopt},                    // a click
           {100, 50, -40, -7, Region{0, 0, 100, 50}},         // ends left of and above the monitor
           {700, 500, 900, 700, Region{700, 500, 100, 100}},  // beyond the right and bottom edges
           {-20, -20, 30, 40, Region{0, 0, 30, 40}},
       }) {
    Drag drag(800, 600);
    drag.press(c.x0, c.y0);
    drag.move(c.x0 + 1, c.y0 + 1);
    EXPECT_EQ(drag.release(c.x1, c.y1), c.want) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
    EXPECT_FALSE(drag.dragging());
  }
  Drag idle(800, 600);
  EXPECT_EQ(idle.release(50, 50), std::nullopt);  // no press before
}

TEST(OverlayDrag, SelectionFollowsThePointerInsideTheMonitor) {
  Drag drag(800, 600);
  EXPECT_EQ(drag.selection(), std::nullopt);
  drag.move(5, 5);  // ignored before the press
  drag.press(100, 100);
  EXPECT_EQ(drag.selection(), (Rect{100, 100, 0, 0}));
  drag.move(40, 900);
  EXPECT_EQ(drag.selection(), (Rect{40, 100, 60, 500}));
  drag.move(-5, 150);
  EXPECT_EQ(drag.selection(), (Rect{0, 100, 100, 50}));
}

}  // namespace
}  // namespace tevra::region
