#pragma once
// Places the colours one range's effect rendered into its output's frame: brightness, layout kind,
// flips and, for a grid, the LED map. Ranges of one output write into the same frame, each into
// its own LEDs. Never writes outside the frame.

#include <cstdint>
#include <optional>
#include <span>

#include "model/layout.h"

namespace manager::layout {

struct SegmentLayout {
  uint64_t leds_count = 0;
  uint64_t offset = 0;  // index in the output frame of the range's first LED
  const MatrixMap* matrix = nullptr;
  uint8_t brightness = 100;
  SegmentType segment_type = SegmentType::Linear;
  bool flip_horizontal = false;
  bool flip_vertical = false;
};

// `source` and `frame` are RGB triples. Brightness below 100 scales every written channel
// (rounded half away from zero); 100 or more copies colours unchanged.
void write_segment_colors(std::span<const uint8_t> source, const SegmentLayout& layout, std::span<uint8_t> frame);

}  // namespace manager::layout
