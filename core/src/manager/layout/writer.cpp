#include "manager/layout/writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace manager::layout {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// One table per call: every channel value scaled once, the same arithmetic as scaling each LED.
class Scale {
 public:
  explicit Scale(uint8_t brightness) : identity_(brightness >= 100) {
    if (identity_) return;
    const float factor = static_cast<float>(brightness) / 100.0F;
    for (int v = 0; v < 256; ++v) {
      const float scaled = std::round(static_cast<float>(v) * factor);
      table_[static_cast<size_t>(v)] = static_cast<uint8_t>(std::clamp(scaled, 0.0F, 255.0F));
    }
  }

  void put(const uint8_t* from, uint8_t* to) const {
    if (identity_) {
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    } else {
      to[0] = table_[from[0]];
      to[1] = table_[from[1]];
      to[2] = table_[from[2]];
    }
  }

  bool identity() const { return identity_; }
  const std::array<uint8_t, 256>& table() const { return table_; }

 private:
  bool identity_;
  std::array<uint8_t, 256> table_{};
};

void write_linear(std::span<const uint8_t> source, const SegmentLayout& layout, std::span<uint8_t> frame,
                  const Scale& scale) {
  const uint64_t s = source.size() / 3;
  const uint64_t m = frame.size() / 3;
  const uint64_t c = std::min(layout.leds_count, s);
  const uint64_t end = std::min(m, saturating_add(layout.offset, c));
  if (layout.offset >= end) return;
  const uint64_t k = end - layout.offset;
  uint8_t* out = frame.data() + layout.offset * 3;
  const uint8_t* in = source.data();
  if (!layout.flip_horizontal) {
    if (scale.identity()) {
      std::copy_n(in, k * 3, out);
    } else {
      const auto& table = scale.table();
      for (uint64_t i = 0; i < k * 3; ++i) out[i] = table[in[i]];
    }
    return;
  }
  for (uint64_t i = 0; i < k; ++i) scale.put(in + (c - 1 - i) * 3, out + i * 3);
}

void write_matrix(std::span<const uint8_t> source, const SegmentLayout& layout, std::span<uint8_t> frame,
                  const Scale& scale) {
  const MatrixMap& matrix = *layout.matrix;
  const uint64_t s = source.size() / 3;
  const uint64_t m = frame.size() / 3;
  const uint64_t w = matrix.width;
  const uint64_t h = matrix.height;
  const uint64_t g = (w != 0 && h > kMax / w) ? kMax : w * h;
  for (uint64_t i = 0; i < matrix.map.size(); ++i) {
    const int64_t entry = matrix.map[i];
    if (entry < 0) continue;
    uint64_t cell = 0;
    if (g != 0) {
      const uint64_t index = std::min(i, g - 1);
      uint64_t x = index % w;
      uint64_t y = index / w;
      if (layout.flip_horizontal) x = w - 1 - x;
      if (layout.flip_vertical) y = h - 1 - y;
      cell = y * w + x;
    }
    if (cell >= s) return;
    const auto led = static_cast<uint64_t>(entry);
    if (led >= layout.leds_count) continue;
    const uint64_t target = saturating_add(layout.offset, led);
    if (target < m) scale.put(source.data() + cell * 3, frame.data() + target * 3);
  }
}

}  // namespace

void write_segment_colors(std::span<const uint8_t> source, const SegmentLayout& layout, std::span<uint8_t> frame) {
  const Scale scale(layout.brightness);
  switch (layout.segment_type) {
    case SegmentType::Single:
      if (source.size() >= 3 && layout.offset < frame.size() / 3) {
        scale.put(source.data(), frame.data() + layout.offset * 3);
      }
      return;
    case SegmentType::Linear: write_linear(source, layout, frame, scale); return;
    case SegmentType::Matrix:
    case SegmentType::Preset:
      if (layout.matrix == nullptr) {
        write_linear(source, layout, frame, scale);
      } else {
        write_matrix(source, layout, frame, scale);
      }
      return;
  }
}

}  // namespace manager::layout
