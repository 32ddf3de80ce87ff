#pragma once
// Sampling a picture into a small grid of colours, as effects receive screen captures and album
// art: each cell takes the source pixel nearest to its centre.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace resource::screen {

// A picture of four bytes a pixel in the order blue, green, red, alpha; rows `stride` bytes apart.
struct BgraView {
  const uint8_t* data = nullptr;
  size_t size = 0;  // bytes available from `data`
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
};

// The source index of grid cell `cell` of `cells` over `extent` source pixels: the nearest to
// t x (extent - 1), t = (cell + 0.5) / cells (0.5 for a single cell), halves away from zero.
uint32_t grid_source_index(uint32_t cell, uint32_t cells, uint32_t extent);

// Fills `out` (resized to columns x rows) with 0xRRGGBB colours row by row; a cell whose source
// pixel lies outside the data gets 0.
void sample_grid(const BgraView& source, uint32_t columns, uint32_t rows, std::vector<uint32_t>& out);

}  // namespace resource::screen
