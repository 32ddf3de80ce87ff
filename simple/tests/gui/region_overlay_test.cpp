// The native region overlay on the private display: XTest drags and keys, pixels read back from
// the screen.
#include "lib/region_overlay.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "gui/gui_env.h"
#include "support/x_client.h"

namespace tevra::region {
namespace {

using tevra_gui::pump_until;

constexpr uint32_t kEscape = 0xff1b;
// The monitors of the test screen in physical pixels at scale 2.
const Monitor kFirst{0, 0, 1920, 1080, 2};
const Monitor kSecond{1920, 0, 1280, 720, 2};

struct OverlayRun {
  bool shown = false;
  std::optional<OverlayResult> result;
};

class RegionOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_STARTED(tevra_gui::display_not_started());
    x_ = std::make_unique<test_support::XClient>();
    tevra_gui::server().fill(0, 0, 1920, 1080, 0x404040);
    tevra_gui::server().fill(1920, 0, 1280, 1080, 0x808080);
  }
  void TearDown() override {
    if (x_) x_->button(1, false);
    // Nothing of a test's overlays outlives it.
    pump_until([] { return mapped_overlays() == 0; });
  }

  static int mapped_overlays() {
    int count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
      if (title != nullptr && std::string_view(title) == kOverlayTitle && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
        ++count;
    }
    g_list_free(windows);
    return count;
  }

  std::shared_ptr<OverlayRun> start(const Monitor& monitor, int overlays_after = 1) {
    auto run = std::make_shared<OverlayRun>();
    run_region_overlay(
        monitor, [run](OverlayResult r) { run->result = std::move(r); }, [run] { run->shown = true; });
    EXPECT_TRUE(pump_until([&] { return run->shown; })) << "the overlay did not appear";
    EXPECT_EQ(mapped_overlays(), overlays_after);
    return run;
  }
  std::optional<Region> finish(const std::shared_ptr<OverlayRun>& run) {
    EXPECT_TRUE(pump_until([&] { return run->result.has_value(); })) << "the overlay did not end";
    if (!run->result) return std::nullopt;
    EXPECT_TRUE(run->result->ok()) << run->result->error();
    return run->result->ok() ? **run->result : std::nullopt;
  }
  void drag(int16_t x0, int16_t y0, int16_t x1, int16_t y1) {
    x_->move_pointer(x0, y0);
    x_->button(1, true);
    x_->move_pointer(static_cast<int16_t>((x0 + x1) / 2), static_cast<int16_t>((y0 + y1) / 2));
    x_->move_pointer(x1, y1);
    x_->button(1, false);
  }
  // Each channel of the colour near `level` (the veil's blending rounds).
  static bool grey_near(uint32_t rgb, int level) {
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((rgb >> shift) & 0xff) - level) > 3) return false;
    return true;
  }

  std::unique_ptr<test_support::XClient> x_;
};

TEST_F(RegionOverlay, MonitorsInPhysicalPixels) {
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  EXPECT_EQ(*monitors, (std::vector<Monitor>{{0, 0, 3200, 1080, 2}}));
}

TEST_F(RegionOverlay, DragOnTheSecondMonitorGivesItsOwnCoordinatesOverAVeiledSnapshot) {
  auto run = start(kSecond);
  x_->move_pointer(1920 + 100, 100);
  x_->button(1, true);
  x_->move_pointer(1920 + 80, 200);
  x_->move_pointer(1920 + 50, 300);
  // Mid-drag the monitor shows dimmed under the veil, the selection light, the rest untouched:
  // grey 128 under black at 140/255 is 58; the selection adds 242 at 140/255.
  uint32_t veil = 0, selection = 0, border = 0, beside = 0;
  bool painted = pump_until([&] {
    veil = x_->pixel(1920 + 600, 500);
    selection = x_->pixel(1920 + 75, 200);
    border = x_->pixel(1920 + 50, 200);
    beside = x_->pixel(1000, 500);
    return grey_near(veil, 58) && grey_near(selection, 191);
  });
  EXPECT_TRUE(painted) << std::hex << "veil " << veil << " selection " << selection;
  EXPECT_TRUE(grey_near(border, 198)) << std::hex << border;
  EXPECT_EQ(beside, 0x404040u);
  x_->button(1, false);
  EXPECT_EQ(finish(run), (Region{50, 100, 50, 200}));
}

TEST_F(RegionOverlay, EscapeMidDragCancelsAndLaterCallsWork) {
  auto first = start(kFirst);
  x_->move_pointer(300, 300);
  x_->button(1, true);
  x_->move_pointer(500, 500);
  x_->tap({kEscape});
  EXPECT_EQ(finish(first), std::nullopt);
  x_->button(1, false);

  struct Case {
    int16_t x0, y0, x1, y1;
    std::optional<Region> want;
  };
  for (const auto& c : std::vector<Case>{
           {11, 11, 14, 14, Region{11, 11, 3, 3}},  // odd pixels: half units of the window system
           {100, 100, 102, 150, std::nullopt},
           {400, 400, 400, 400, std::nullopt},
       }) {
    auto run = start(kFirst);
    drag(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(finish(run), c.want) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
  }
}

TEST_F(RegionOverlay, TwoCallsGiveTwoOverlays) {
  auto left = start(kFirst);
  auto right = start(kSecond, 2);
  drag(1920 + 10, 20, 1920 + 110, 220);
  EXPECT_EQ(finish(right), (Region{10, 20, 100, 200}));
  EXPECT_FALSE(left->result.has_value());
  drag(200, 100, 100, 300);
  EXPECT_EQ(finish(left), (Region{100, 100, 100, 200}));
}

TEST_F(RegionOverlay, SizeChecksComeFirst) {
  auto run = std::make_shared<OverlayRun>();
  run_region_overlay(Monitor{0, 0, 0, 1080, 1}, [run](OverlayResult r) { run->result = std::move(r); });
  ASSERT_TRUE(run->result.has_value());
  ASSERT_FALSE(run->result->ok());
  EXPECT_EQ(run->result->error(), "Target monitor has an invalid size");
  run_region_overlay(Monitor{0, 0, 4000000000u, 1080, 1}, [run](OverlayResult r) { run->result = std::move(r); });
  EXPECT_EQ(run->result->error(), "Monitor width 4000000000 exceeds Win32 window size limits");
}

}  // namespace
}  // namespace tevra::region
