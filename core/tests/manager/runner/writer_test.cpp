// The layout writer: brightness, Single, Linear and Matrix placement with flips.

#include "manager/layout/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace manager::layout {
namespace {

// LED i of a source is (i, i, i) + 1 so black stays distinguishable from colour 0.
std::vector<uint8_t> numbered(size_t leds) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < leds; ++i) out.insert(out.end(), 3, static_cast<uint8_t>(i + 1));
  return out;
}

// The first channel of every LED of a frame: which source colour (1-based) it shows, 0 for black.
std::vector<int> shown(const std::vector<uint8_t>& frame) {
  std::vector<int> out;
  for (size_t i = 0; i < frame.size(); i += 3) out.push_back(frame[i]);
  return out;
}

TEST(LayoutWriter, BrightnessRoundsHalfAwayFromZeroAndNeverRaises) {
  struct Case {
    uint8_t brightness;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };
  const std::vector<Case> cases = {
      {50, {255, 128, 1}, {128, 64, 1}},   {0, {255, 128, 1}, {0, 0, 0}},    {100, {255, 128, 1}, {255, 128, 1}},
      {200, {255, 128, 1}, {255, 128, 1}}, {33, {255, 3, 200}, {84, 1, 66}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> frame(3, 0);
    SegmentLayout layout{1, 0, nullptr, c.brightness, SegmentType::Linear};
    write_segment_colors(c.in, layout, frame);
    EXPECT_EQ(frame, c.out) << "brightness " << int(c.brightness);
  }
}

TEST(LayoutWriter, PlacesRangesByKindOffsetAndFlips) {
  const MatrixMap serpentine{3, 2, {0, 1, 2, 5, 4, 3}};
  const MatrixMap holes{3, 2, {0, -1, 2, 7, 4, 3}};
  struct Case {
    const char* name;
    size_t source_leds;
    SegmentLayout layout;
    size_t frame_leds;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"single at offset 7", 1, {1, 7, nullptr, 100, SegmentType::Single}, 9, {0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"single output of 5 lights LED 0", 5, {5, 0, nullptr, 100, SegmentType::Single}, 5, {1, 0, 0, 0, 0}},
      {"linear short source", 6, {10, 0, nullptr, 100, SegmentType::Linear}, 10, {1, 2, 3, 4, 5, 6, 0, 0, 0, 0}},
      {"linear short source flipped",
       6,
       {10, 0, nullptr, 100, SegmentType::Linear, true},
       10,
       {6, 5, 4, 3, 2, 1, 0, 0, 0, 0}},
      {"linear vertical flip does nothing", 3, {3, 0, nullptr, 100, SegmentType::Linear, false, true}, 3, {1, 2, 3}},
      {"matrix serpentine", 6, {6, 0, &serpentine, 100, SegmentType::Matrix}, 6, {1, 2, 3, 6, 5, 4}},
      {"matrix flipped vertically",
       6,
       {6, 0, &serpentine, 100, SegmentType::Matrix, false, true},
       6,
       {4, 5, 6, 3, 2, 1}},
      {"matrix flipped horizontally",
       6,
       {6, 0, &serpentine, 100, SegmentType::Matrix, true, false},
       6,
       {3, 2, 1, 4, 5, 6}},
      {"matrix flipped both ways", 6, {6, 0, &serpentine, 100, SegmentType::Matrix, true, true}, 6, {6, 5, 4, 1, 2, 3}},
      {"matrix holes and entries past the range", 6, {6, 0, &holes, 100, SegmentType::Matrix}, 6, {1, 0, 3, 6, 5, 0}},
      {"matrix stops at the first cell the source lacks",
       4,
       {6, 0, &serpentine, 100, SegmentType::Matrix},
       6,
       {1, 2, 3, 0, 0, 4}},
      {"matrix without a map is linear", 4, {4, 1, nullptr, 100, SegmentType::Matrix}, 5, {0, 1, 2, 3, 4}},
      {"preset with a map", 6, {6, 2, &serpentine, 100, SegmentType::Preset}, 8, {0, 0, 1, 2, 3, 6, 5, 4}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> frame(c.frame_leds * 3, 0);
    write_segment_colors(numbered(c.source_leds), c.layout, frame);
    EXPECT_EQ(shown(frame), c.expected) << c.name;
  }
}

TEST(LayoutWriter, LinearRangeIsCutAtTheFrameEnd) {
  for (bool flip : {false, true}) {
    std::vector<uint8_t> frame(100 * 3, 0);
    write_segment_colors(numbered(10), {10, 95, nullptr, 100, SegmentType::Linear, flip}, frame);
    auto all = shown(frame);
    EXPECT_EQ(std::vector<int>(all.begin() + 95, all.end()),
              flip ? (std::vector<int>{10, 9, 8, 7, 6}) : (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(std::count(all.begin(), all.begin() + 95, 0), 95);
  }
}

TEST(LayoutWriter, MapLongerThanTheGridRepeatsTheLastCell) {
  const MatrixMap longer{2, 1, {0, 1, 2}};
  std::vector<uint8_t> frame(3 * 3, 0);
  write_segment_colors(numbered(2), {3, 0, &longer, 100, SegmentType::Matrix}, frame);
  EXPECT_EQ(shown(frame), (std::vector<int>{1, 2, 2}));
}

}  // namespace
}  // namespace manager::layout
