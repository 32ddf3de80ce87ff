#include "resource/screen/frame.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace resource::screen {
namespace {

using manager::ScreenRegion;
using Kind = ScreenRegion::Kind;

TEST(TargetSize, HalvesBothSidesUntilTheBudgetHolds) {
  struct Case {
    uint32_t w, h, budget;
    TargetSize out;
  };
  for (auto c : {Case{1920, 1080, 2304, {60, 33}}, Case{3840, 2160, 2304, {60, 33}}, Case{1920, 1080, 0, {1920, 1080}},
                 Case{1, 1, 2304, {1, 1}}, Case{1, 1, 0, {1, 1}}, Case{2560, 1440, 2304, {40, 22}},
                 Case{1920, 1080, 921600, {960, 540}}, Case{0, 0, 2304, {1, 1}}, Case{4000, 1, 576, {500, 1}},
                 Case{1920, 1080, 1, {1, 1}}}) {
    EXPECT_EQ(target_size(c.w, c.h, c.budget), c.out) << c.w << "x" << c.h << " budget " << c.budget;
  }
}

TEST(RegionRect, FixedRegionsCoverTheirEdgeOfTheFrame) {
  struct Case {
    Kind kind;
    FrameRect out;
  };
  for (auto c : {Case{Kind::Full, {0, 0, 60, 33}}, Case{Kind::Top, {0, 0, 60, 1}}, Case{Kind::Bottom, {0, 32, 60, 1}},
                 Case{Kind::Left, {0, 0, 1, 33}}, Case{Kind::Right, {59, 0, 1, 33}}}) {
    EXPECT_EQ(to_rect(ScreenRegion{c.kind}, 1920, 1080, 60, 33), c.out) << static_cast<int>(c.kind);
  }
  // A frame of no size counts as one pixel.
  EXPECT_EQ(to_rect(ScreenRegion{Kind::Bottom}, 0, 0, 0, 0), (FrameRect{0, 0, 1, 1}));
}

TEST(RegionRect, CustomMapsSourcePixelsAndClampsToTheFrame) {
  struct Case {
    ScreenRegion region;
    uint32_t sw, sh, fw, fh;
    FrameRect out;
  };
  for (auto c : {
           // The right half of a 1920x1080 display on a 60x33 frame (end rounded up).
           Case{ScreenRegion::custom(960, 0, 960, 1080), 1920, 1080, 60, 33, {30, 0, 30, 33}},
           // Starting beyond the right edge: the last column.
           Case{ScreenRegion::custom(5000, 0, 100, 1080), 1920, 1080, 60, 33, {59, 0, 1, 33}},
           // Zero width and height count as one source pixel.
           Case{ScreenRegion::custom(0, 0, 0, 0), 1920, 1080, 60, 33, {0, 0, 1, 1}},
           // A width that would pass the largest 32-bit value saturates and stops at the edge.
           Case{ScreenRegion::custom(100, 0, 4294967295u, 1), 1920, 1080, 60, 33, {3, 0, 57, 1}},
           // No source size: the frame is the source.
           Case{ScreenRegion::custom(2, 1, 3, 1), 0, 0, 8, 4, {2, 1, 3, 1}},
       }) {
    EXPECT_EQ(to_rect(c.region, c.sw, c.sh, c.fw, c.fh), c.out)
        << c.region.x << "," << c.region.y << " " << c.region.width << "x" << c.region.height;
  }
}

// A frame whose rows each have one colour: row r is 0x0000(r+1)0.
struct RowFrame {
  uint32_t width = 4;
  uint32_t height = 3;
  std::vector<uint8_t> pixels;
  RowFrame() {
    for (uint32_t r = 0; r < height; ++r) {
      for (uint32_t c = 0; c < width; ++c) {
        pixels.insert(pixels.end(), {0, static_cast<uint8_t>((r + 1) * 16), static_cast<uint8_t>(c), 255});
      }
    }
  }
  CapturedFrame frame() const { return {pixels.data(), pixels.size(), width * 4, width, height, width, height}; }
};

SampleRequest request(ScreenRegion region, uint32_t columns = 1, uint32_t rows = 1) {
  SampleRequest out;
  out.columns = columns;
  out.rows = rows;
  out.region = region;
  out.samples.assign(size_t{columns} * rows, 0);
  return out;
}

TEST(Sampling, TopAndBottomReadTheFirstAndLastRow) {
  RowFrame rows;
  FrameCache cache;
  bool changed = cache.update(rows.frame());
  struct Case {
    Kind kind;
    uint32_t expected;  // one column in the middle (column 2 of 4 rounds to index 2)
  };
  for (auto c : {Case{Kind::Top, 0x021000}, Case{Kind::Bottom, 0x023000}, Case{Kind::Full, 0x022000}}) {
    auto req = request(ScreenRegion{c.kind});
    ASSERT_TRUE(sample_cached_frame(cache, changed, req));
    EXPECT_EQ(req.samples[0], c.expected) << static_cast<int>(c.kind);
  }
}

TEST(Sampling, GridCellsTakeTheNearestPixelRowByRow) {
  RowFrame rows;
  FrameCache cache;
  auto req = request(ScreenRegion{Kind::Full}, 2, 3);
  ASSERT_TRUE(sample_cached_frame(cache, cache.update(rows.frame()), req));
  // Columns at 0.25 and 0.75 of 3 (index 1 and 2), rows at 1/6, 1/2, 5/6 of 2 (0, 1, 2).
  EXPECT_EQ(req.samples, (std::vector<uint32_t>{0x011000, 0x021000, 0x012000, 0x022000, 0x013000, 0x023000}));
}

TEST(Sampling, AnUnchangedFrameIsNotSampledAgain) {
  RowFrame rows;
  FrameCache cache;
  auto req = request(ScreenRegion{Kind::Full});
  ASSERT_TRUE(sample_cached_frame(cache, cache.update(rows.frame()), req));
  uint64_t sequence = cache.sequence();
  req.samples[0] = 0xABCDEF;  // would be overwritten by a new sampling

  EXPECT_FALSE(cache.update(rows.frame()));
  ASSERT_TRUE(sample_cached_frame(cache, false, req));
  EXPECT_EQ(req.samples[0], 0xABCDEFu);
  EXPECT_EQ(cache.sequence(), sequence);

  // A new region key samples again, as does a changed pixel.
  req.region_key = 1;
  ASSERT_TRUE(sample_cached_frame(cache, false, req));
  EXPECT_EQ(req.samples[0], 0x022000u);
  rows.pixels[1 * 16 + 2 * 4 + 2] = 0x7F;  // red of the sampled pixel
  req.samples[0] = 0;
  EXPECT_TRUE(cache.update(rows.frame()));
  ASSERT_TRUE(sample_cached_frame(cache, true, req));
  EXPECT_EQ(req.samples[0], 0x7F2000u);
  EXPECT_EQ(cache.sequence(), sequence + 1);
}

TEST(Sampling, NothingBeforeTheFirstFrameOrAfterInvalidation) {
  FrameCache cache;
  auto req = request(ScreenRegion{Kind::Full});
  EXPECT_FALSE(sample_cached_frame(cache, false, req));
  RowFrame rows;
  cache.update(rows.frame());
  cache.invalidate();
  EXPECT_FALSE(sample_cached_frame(cache, false, req));
  // The same frame after invalidation counts as changed.
  EXPECT_TRUE(cache.update(rows.frame()));
}

// A capturer whose grabs the test scripts: each grab paints the next value.
class ScriptedCapturer : public Capturer {
 public:
  std::vector<CaptureResult<bool>> script;
  int grabs = 0;
  uint8_t value = 0;

 protected:
  CaptureResult<bool> grab() override {
    auto next = script.at(static_cast<size_t>(grabs++));
    if (next && *next) ++value;
    return next;
  }
  CapturedFrame frame() const override { return {&value, 1, 4, 1, 1, 1, 1}; }
};

TEST(CaptureRateGate, HandsBackTheHeldFrameUntilTheNextCaptureFallsDue) {
  using namespace std::chrono;
  ScriptedCapturer capturer;
  capturer.script = {CaptureResult<bool>(false), CaptureResult<bool>(true),
                     CaptureResult<bool>(false), CaptureResult<bool>(true),
                     CaptureResult<bool>(true),  CaptureResult<bool>(CaptureError::os("grab", 5))};
  steady_clock::time_point t0{};
  // Nothing yet: no frame available.
  auto first = capturer.next_frame(30, t0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Screen capture invalid state: No frame available yet");
  // A frame; the next falls due 33,333 us later and is taken up to a quarter interval early.
  ASSERT_TRUE(capturer.next_frame(30, t0));
  EXPECT_EQ(capturer.next_frame(30, t0 + microseconds(24'999))->pixels[0], 1);
  EXPECT_EQ(capturer.grabs, 2);
  // Due: a grab without a new frame keeps the old one and the old schedule ...
  EXPECT_EQ(capturer.next_frame(30, t0 + microseconds(25'000))->pixels[0], 1);
  // ... so the next call grabs again.
  auto second = capturer.next_frame(30, t0 + microseconds(25'001));
  EXPECT_EQ(second->pixels[0], 2);
  EXPECT_EQ(capturer.grabs, 4);
  // Held frames carry the sequence of the grab that made them.
  EXPECT_EQ(capturer.next_frame(30, t0 + microseconds(30'000))->sequence, second->sequence);
  // Rate 0 counts as 1 per second: after a capture at 0, the next falls due at 1 s.
  ScriptedCapturer slow;
  slow.script = {CaptureResult<bool>(true), CaptureResult<bool>(CaptureError::os("grab", 5))};
  ASSERT_TRUE(slow.next_frame(0, t0));
  EXPECT_TRUE(slow.next_frame(0, t0 + milliseconds(749)));
  EXPECT_EQ(slow.grabs, 1);
  auto failed = slow.next_frame(0, t0 + milliseconds(750));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Screen capture OS error (grab): 0x00000005");
}

// A capturer whose every grab is a new frame, optionally reporting an unchanged screen.
class CountingCapturer : public Capturer {
 public:
  int grabs = 0;
  bool unchanged = false;

 protected:
  CaptureResult<bool> grab() override {
    ++grabs;
    return true;
  }
  CapturedFrame frame() const override { return {&pixel_, 1, 4, 1, 1, 1, 1}; }
  bool unchanged_since_grab() override { return unchanged; }

 private:
  uint8_t pixel_ = 0;
};

// Callers on 60-per-second frame clocks get the rate asked for, also when their periods round a
// microsecond short and their calls wander by a millisecond or two.
TEST(CaptureRateGate, SixtyPerSecondCallersGetTheRateAskedFor) {
  using namespace std::chrono;
  struct Case {
    uint8_t fps;
    int callers;
    int expected;
  };
  for (const Case& c :
       {Case{30, 1, 30}, Case{30, 4, 30}, Case{60, 1, 60}, Case{20, 1, 20}, Case{15, 4, 15}, Case{1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << int{c.fps} << " fps, " << c.callers << " callers");
    CountingCapturer capturer;
    const steady_clock::time_point t0{};
    std::vector<steady_clock::time_point> calls;
    for (int caller = 0; caller < c.callers; ++caller) {
      for (int frame = 0; frame < 120; ++frame) {
        const int jitter_us = (frame * 7 + caller * 3) % 5 * 500 - 1000;  // -1 ms .. +1 ms
        calls.push_back(t0 + microseconds(16'666 * frame + 4'000 * caller + jitter_us + 1'000));
      }
    }
    std::sort(calls.begin(), calls.end());
    // Captures within one second, away from the start.
    int in_second = 0;
    for (auto at : calls) {
      const int before = capturer.grabs;
      ASSERT_TRUE(capturer.next_frame(c.fps, at));
      if (at >= t0 + milliseconds(510) && at < t0 + milliseconds(1'510)) in_second += capturer.grabs - before;
    }
    EXPECT_EQ(in_second, c.expected);
  }
}

TEST(CaptureRateGate, AnUnchangedScreenKeepsTheHeldFrameAndItsSequence) {
  using namespace std::chrono;
  CountingCapturer capturer;
  const steady_clock::time_point t0{};
  auto first = capturer.next_frame(30, t0);
  ASSERT_TRUE(first);
  capturer.unchanged = true;
  auto same = capturer.next_frame(30, t0 + milliseconds(40));
  EXPECT_EQ(capturer.grabs, 1);
  EXPECT_EQ(same->sequence, first->sequence);
  capturer.unchanged = false;
  auto next = capturer.next_frame(30, t0 + milliseconds(80));
  EXPECT_EQ(capturer.grabs, 2);
  EXPECT_NE(next->sequence, first->sequence);
}

TEST(CaptureErrors, Texts) {
  EXPECT_EQ(CaptureError::unsupported("No X display").text(), "Screen capture unsupported: No X display");
  EXPECT_EQ(CaptureError::os("xcb_connect", 0xABC).text(), "Screen capture OS error (xcb_connect): 0x00000ABC");
  EXPECT_EQ(CaptureError::invalid_state("gone").text(), "Screen capture invalid state: gone");
}

}  // namespace
}  // namespace resource::screen
