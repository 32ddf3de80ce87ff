#include "resource/screen/grid.h"

#include <algorithm>
#include <cmath>

namespace resource::screen {

uint32_t grid_source_index(uint32_t cell, uint32_t cells, uint32_t extent) {
  if (extent == 0) return 0;
  double t = cells <= 1 ? 0.5 : (static_cast<double>(cell) + 0.5) / static_cast<double>(cells);
  t = std::min(t, 1.0);
  return static_cast<uint32_t>(std::round(t * static_cast<double>(extent - 1)));
}

void sample_grid(const BgraView& source, uint32_t columns, uint32_t rows, std::vector<uint32_t>& out) {
  out.assign(static_cast<size_t>(columns) * rows, 0);
  std::vector<uint32_t> source_x(columns);
  for (uint32_t c = 0; c < columns; ++c) source_x[c] = grid_source_index(c, columns, source.width);
  for (uint32_t r = 0; r < rows; ++r) {
    size_t row_start = static_cast<size_t>(grid_source_index(r, rows, source.height)) * source.stride;
    for (uint32_t c = 0; c < columns; ++c) {
      size_t at = row_start + static_cast<size_t>(source_x[c]) * 4;
      if (source.data == nullptr || source.width == 0 || source.height == 0 || at + 3 > source.size) continue;
      const uint8_t* px = source.data + at;
      out[static_cast<size_t>(r) * columns + c] = (uint32_t{px[2]} << 16) | (uint32_t{px[1]} << 8) | px[0];
    }
  }
}

}  // namespace resource::screen
