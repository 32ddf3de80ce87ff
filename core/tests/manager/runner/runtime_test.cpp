// Segment runtimes: fade in, parameter updates, pending switches, pause accounting, turn_off.

#include "manager/runner/runtime.h"

#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace manager::runner {
namespace {

using namespace std::chrono_literals;
using runner_test::EffectScript;
using runner_test::ScriptedCatalog;

std::chrono::nanoseconds as_duration(plugin::effect::EffectTime t) {
  return std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos);
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    glow = catalog.add("glow");
    glow->paint = [](plugin::effect::EffectTime, std::span<uint8_t> frame) { runner_test::fill(frame, 200); };
    other = catalog.add("other");
    other->paint = [](plugin::effect::EffectTime, std::span<uint8_t> frame) { runner_test::fill(frame, 100); };
  }

  SegmentEffectConfig config(std::string id, Instant selected_at, uint64_t revision = 1, bool paused = false) {
    SegmentEffectConfig c;
    c.effect_id = std::move(id);
    c.selected_at = selected_at;
    c.revision = revision;
    c.paused = paused;
    c.params = {{"__screen_index", 0}};
    return c;
  }

  SegmentRuntime create(const SegmentEffectConfig& c, uint64_t width, uint64_t height = 1) {
    auto made = create_segment_runtime(catalog, c, width, height, t0);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return std::move(*made);
  }

  // Renders with an update first, as the frame loop does.
  void frame(SegmentRuntime& runtime, const SegmentEffectConfig& c, Instant now, uint64_t width, uint64_t height = 1) {
    auto updated = update_segment_runtime(catalog, runtime, c, width, height, now);
    ASSERT_TRUE(updated) << updated.error();
    runtime.render_frame(now);
  }

  ScriptedCatalog catalog;
  std::shared_ptr<EffectScript> glow;
  std::shared_ptr<EffectScript> other;
  Instant t0 = std::chrono::steady_clock::now();
};

TEST_F(RuntimeTest, NewRuntimeFadesInFromBlackOver120Milliseconds) {
  auto c = config("glow", t0);
  auto runtime = create(c, 10);
  const std::vector<std::pair<std::chrono::milliseconds, uint8_t>> expected = {
      {0ms, 0}, {30ms, 50}, {60ms, 100}, {119ms, 198}, {120ms, 200}, {200ms, 200}};
  for (const auto& [offset, value] : expected) {
    frame(runtime, c, t0 + offset, 10);
    ASSERT_EQ(runtime.displayed.size(), 30u);
    EXPECT_EQ(runtime.displayed, std::vector<uint8_t>(30, value)) << offset.count() << " ms";
  }
  EXPECT_FALSE(runtime.fade_from.has_value());
}

TEST_F(RuntimeTest, ParameterChangeReachesTheRunningEffectWithoutAJump) {
  auto c = config("glow", t0 - 1s);
  auto runtime = create(c, 4);
  frame(runtime, c, t0, 4);
  c.revision = 2;
  c.params["speed"] = 3;
  frame(runtime, c, t0 + 16ms, 4);
  frame(runtime, c, t0 + 32ms, 4);
  EXPECT_EQ(glow->instances, 1);
  ASSERT_EQ(glow->params.size(), 2u);  // once at creation, once for the change
  EXPECT_EQ(glow->params.back()["speed"], 3);
  EXPECT_EQ(as_duration(glow->ticks.back()), 1032ms);
}

TEST_F(RuntimeTest, SelectingTheSameEffectAgainRestartsItsTimeAndCrossFades) {
  auto c = config("glow", t0 - 10s);
  auto runtime = create(c, 4);
  frame(runtime, c, t0 + 200ms, 4);
  auto again = config("glow", t0 + 300ms, 2);
  frame(runtime, again, t0 + 300ms, 4);  // pending made, warmed up and ready
  ASSERT_TRUE(runtime.pending && runtime.pending->ready);
  frame(runtime, again, t0 + 316ms, 4);  // switched: time starts over
  EXPECT_EQ(glow->instances, 2);
  EXPECT_FALSE(runtime.pending.has_value());
  EXPECT_EQ(runtime.time_base, t0 + 300ms);
  EXPECT_EQ(as_duration(glow->ticks.back()), 16ms);
  EXPECT_TRUE(runtime.fade_from.has_value());
  EXPECT_EQ(runtime.fade_started_at, t0 + 316ms);
}

TEST_F(RuntimeTest, SwitchWaitsForTheNewEffectAndGivesUpAfterFiveSeconds) {
  other->active = false;
  auto c = config("glow", t0);
  auto runtime = create(c, 4);
  frame(runtime, c, t0 + 200ms, 4);
  auto wanted = config("other", t0 + 1s, 2);
  for (auto offset : {1s, 3s, 6s}) {
    frame(runtime, wanted, t0 + offset, 4);
    EXPECT_EQ(runtime.effect_id, "glow");
    EXPECT_EQ(runtime.displayed, std::vector<uint8_t>(12, 200)) << "the old effect stays on screen";
  }
  // Warming up continued through 6 s (exactly 5 s after the request)...
  EXPECT_TRUE(runtime.pending.has_value());
  frame(runtime, wanted, t0 + 6s + 1ns, 4);
  EXPECT_FALSE(runtime.pending.has_value());
  ASSERT_TRUE(runtime.failed_switch.has_value());
  const int made = other->attempts;
  frame(runtime, wanted, t0 + 7s, 4);
  EXPECT_EQ(other->attempts, made) << "the same settings are not tried again";
  other->active = true;
  auto reselected = config("other", t0 + 8s, 3);
  frame(runtime, reselected, t0 + 8s, 4);
  frame(runtime, reselected, t0 + 8s + 16ms, 4);
  EXPECT_EQ(runtime.effect_id, "other");
}

// The range has left the running effect: the caller, told so, drops the runtime with it.
TEST_F(RuntimeTest, EffectThatCannotBeMadeAtASwitchIsTheCallersError) {
  auto c = config("glow", t0);
  auto runtime = create(c, 4);
  other->active = false;
  frame(runtime, config("other", t0 + 1s, 2), t0 + 1s, 4);  // warming up
  other->refuse = "Effect plugin 'other' is disabled";
  auto updated = update_segment_runtime(catalog, runtime, config("other", t0 + 2s, 3), 4, 1, t0 + 2s);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "Effect plugin 'other' is disabled");
  EXPECT_EQ(other->attempts, 2);
}

TEST_F(RuntimeTest, SwitchingOffFadesToBlackFromTheNextFrame) {
  auto c = config("glow", t0 - 1s);
  auto runtime = create(c, 2);
  frame(runtime, c, t0 + 200ms, 2);
  auto off = config(std::string(kTurnOffEffect), t0 + 300ms, 7);
  frame(runtime, off, t0 + 300ms, 2);
  EXPECT_EQ(runtime.displayed, std::vector<uint8_t>(6, 200));
  frame(runtime, off, t0 + 360ms, 2);  // switch: fade starts from the glow
  EXPECT_EQ(runtime.effect_id, kTurnOffEffect);
  EXPECT_EQ(runtime.displayed, std::vector<uint8_t>(6, 200));
  frame(runtime, off, t0 + 420ms, 2);
  EXPECT_EQ(runtime.displayed, std::vector<uint8_t>(6, 100));
  frame(runtime, off, t0 + 480ms, 2);
  EXPECT_EQ(runtime.displayed, std::vector<uint8_t>(6, 0));
}

TEST_F(RuntimeTest, LongerRangeFadesFromTheOldColoursPaddedWithBlack) {
  auto c = config("glow", t0 - 1s);
  auto runtime = create(c, 30);
  frame(runtime, c, t0 + 200ms, 30);
  frame(runtime, c, t0 + 216ms, 40);  // a new grid: pending, ready
  frame(runtime, c, t0 + 232ms, 40);  // switched, p = 0
  std::vector<uint8_t> expected(90, 200);
  expected.resize(120, 0);
  EXPECT_EQ(runtime.displayed, expected);
  EXPECT_EQ(runtime.width, 40u);
}

TEST_F(RuntimeTest, SameCountInAnotherGridIsASwitch) {
  auto c = config("glow", t0 - 1s);
  auto runtime = create(c, 4, 4);
  frame(runtime, c, t0, 4, 4);
  frame(runtime, c, t0 + 16ms, 8, 2);
  EXPECT_TRUE(runtime.pending.has_value());
}

TEST_F(RuntimeTest, PauseFreezesColoursAndEffectTimeResumesWhereItStopped) {
  int step = 0;
  glow->paint = [&](plugin::effect::EffectTime, std::span<uint8_t> frame) {
    runner_test::fill(frame, static_cast<uint8_t>(++step));
  };
  auto c = config("glow", t0 - 1s);
  auto runtime = create(c, 1);
  frame(runtime, c, t0 + 200ms, 1);  // fade over
  frame(runtime, c, t0 + 216ms, 1);
  const auto shown = runtime.displayed;
  const auto ticks = glow->ticks.size();
  auto paused = config("glow", t0 - 1s, 2, true);
  frame(runtime, paused, t0 + 232ms, 1);
  frame(runtime, paused, t0 + 5s, 1);
  frame(runtime, paused, t0 + 10s + 232ms, 1);
  EXPECT_EQ(runtime.displayed, shown);
  EXPECT_EQ(glow->ticks.size(), ticks);
  auto resumed = config("glow", t0 - 1s, 3);
  frame(runtime, resumed, t0 + 10s + 248ms, 1);
  // 1.232 s had run when the pause began; the 10.016 s of pause are left out.
  EXPECT_EQ(as_duration(glow->ticks.back()), 1232ms);
}

TEST_F(RuntimeTest, TurnOffNeedsNoCatalogAndGridOverflowCountsOne) {
  ScriptedCatalog empty;
  auto made = create_segment_runtime(empty, config(std::string(kTurnOffEffect), t0), 3, 1, t0);
  ASSERT_TRUE(made);
  EXPECT_EQ(grid_led_count(UINT64_MAX, 2), 1u);
  EXPECT_EQ(grid_led_count(0, 5), 1u);
  EXPECT_EQ(grid_led_count(8, 2), 16u);
  auto missing = create_segment_runtime(empty, config("glow", t0), 3, 1, t0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Effect 'glow' not found");
}

TEST_F(RuntimeTest, OutputLedCountIsSetThenWrittenDarkUnderOneLock) {
  auto log = std::make_shared<runner_test::ControllerLog>();
  resource::controller::ControllerOutput main;
  main.id = "main";
  main.leds_count = 10;
  log->outputs = {main};
  resource::controller::LockedController controller(std::make_unique<runner_test::ScriptedController>("COM1", log));
  ASSERT_TRUE(set_controller_output_led_count(controller, "main", 4, true));
  ASSERT_TRUE(set_controller_output_led_count(controller, "main", 6, false));
  EXPECT_EQ(log->led_counts, (std::vector<std::pair<std::string, uint64_t>>{{"main", 4}, {"main", 6}}));
  ASSERT_EQ(log->frames.size(), 1u);
  EXPECT_EQ(log->frames[0], (resource::controller::Frame{{"main", std::vector<uint8_t>(12, 0)}}));
}

}  // namespace
}  // namespace manager::runner
