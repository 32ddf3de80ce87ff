#include "resource/screen/grid.h"

#include <gtest/gtest.h>

namespace resource::screen {
namespace {

// A picture whose pixel (x, y) has red x, green y and blue 7.
std::vector<uint8_t> coordinates_picture(uint32_t width, uint32_t height, size_t stride) {
  std::vector<uint8_t> bytes(stride * height, 0xEE);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &bytes[y * stride + x * 4];
      px[0] = 7;
      px[1] = static_cast<uint8_t>(y);
      px[2] = static_cast<uint8_t>(x);
      px[3] = 0xFF;
    }
  }
  return bytes;
}

TEST(GridSourceIndex, NearestToTheCellCentre) {
  struct Case {
    uint32_t cell, cells, extent, index;
  };
  const Case cases[] = {
      {0, 1, 101, 50},  // one cell: the middle
      {0, 1, 100, 50},  // 49.5 rounds away from zero
      {0, 4, 100, 12},  // 0.125 * 99 = 12.375
      {3, 4, 100, 87},  // 0.875 * 99 = 86.625
      {0, 2, 1, 0},     // a one-pixel source
      {5, 10, 0, 0},    // an empty source
      {9, 10, 10, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grid_source_index(c.cell, c.cells, c.extent), c.index) << c.cell << "/" << c.cells << " of " << c.extent;
  }
}

TEST(SampleGrid, PacksRedGreenBlueRowByRowAndDropsAlpha) {
  auto bytes = coordinates_picture(10, 6, 48);  // rows padded past the pixels
  BgraView view{bytes.data(), bytes.size(), 10, 6, 48};
  std::vector<uint32_t> out;
  sample_grid(view, 2, 3, out);
  ASSERT_EQ(out.size(), 6u);
  // Columns sample x = round(0.25 * 9) = 2 and round(0.75 * 9) = 7; rows y = 1, 3 (2.5 up), 4.
  EXPECT_EQ(out[0], 0x020107u);
  EXPECT_EQ(out[1], 0x070107u);
  EXPECT_EQ(out[2], 0x020307u);
  EXPECT_EQ(out[5], 0x070407u);
}

TEST(SampleGrid, CellsOutsideTheDataAreBlack) {
  auto bytes = coordinates_picture(4, 4, 16);
  BgraView view{bytes.data(), 16 * 2, 4, 4, 16};  // only two rows of data arrived
  std::vector<uint32_t> out;
  sample_grid(view, 1, 4, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_NE(out[0], 0u);
  EXPECT_EQ(out[3], 0u);
}

}  // namespace
}  // namespace resource::screen
