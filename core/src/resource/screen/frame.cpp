#include "resource/screen/frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "resource/screen/grid.h"

namespace resource::screen {

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::Unsupported: return fmt::format("Screen capture unsupported: {}", message);
    case Kind::Os: return fmt::format("Screen capture OS error ({}): 0x{:08X}", message, code);
    case Kind::InvalidState: break;
  }
  return fmt::format("Screen capture invalid state: {}", message);
}

TargetSize target_size(uint32_t source_width, uint32_t source_height, uint32_t budget) {
  uint32_t w = std::max<uint32_t>(source_width, 1);
  uint32_t h = std::max<uint32_t>(source_height, 1);
  if (budget == 0) return {w, h};
  while (uint64_t{w} * h > budget && !(w == 1 && h == 1)) {
    w = std::max<uint32_t>(1, w / 2);
    h = std::max<uint32_t>(1, h / 2);
  }
  return {w, h};
}

namespace {

// One axis of a Custom region: `start` and `length` in source pixels over `source` pixels,
// mapped onto `frame` pixels. Returns the frame offset and length.
std::pair<uint32_t, uint32_t> custom_axis(uint32_t start, uint32_t length, uint32_t source, uint32_t frame) {
  uint64_t s = source == 0 ? frame : source;
  uint64_t x0 = std::min<uint64_t>(start, s - 1);
  uint64_t end = std::min<uint64_t>(x0 + std::max<uint32_t>(1, length), std::numeric_limits<uint32_t>::max());
  uint64_t x1 = std::max(std::min(end, s), x0 + 1);
  uint64_t f0 = (x0 * frame) / s;
  uint64_t f1 = (x1 * frame + s - 1) / s;
  f0 = std::min<uint64_t>(f0, frame - 1);
  f1 = std::min<uint64_t>(std::max(f1, f0 + 1), frame);
  return {static_cast<uint32_t>(f0), static_cast<uint32_t>(std::max<uint64_t>(1, f1 - f0))};
}

// FNV-1a, 64-bit: only detects change.
struct Hasher {
  uint64_t h = 1469598103934665603ULL;
  void bytes(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 1099511628211ULL;
  }
  void value(uint64_t v) {
    uint8_t raw[8];
    std::memcpy(raw, &v, sizeof raw);
    bytes(raw, sizeof raw);
  }
};

}  // namespace

FrameRect to_rect(const manager::ScreenRegion& region, uint32_t source_width, uint32_t source_height,
                  uint32_t frame_width, uint32_t frame_height) {
  uint32_t w = std::max<uint32_t>(1, frame_width);
  uint32_t h = std::max<uint32_t>(1, frame_height);
  using Kind = manager::ScreenRegion::Kind;
  switch (region.kind) {
    case Kind::Full: return {0, 0, w, h};
    case Kind::Top: return {0, 0, w, 1};
    case Kind::Bottom: return {0, h - 1, w, 1};
    case Kind::Left: return {0, 0, 1, h};
    case Kind::Right: return {w - 1, 0, 1, h};
    case Kind::Custom: break;
  }
  auto [x, rw] = custom_axis(region.x, region.width, source_width, w);
  auto [y, rh] = custom_axis(region.y, region.height, source_height, h);
  return {x, y, rw, rh};
}

CaptureResult<CapturedFrame> Capturer::next_frame(uint8_t fps, std::chrono::steady_clock::time_point now) {
  const uint32_t rate = std::clamp<uint32_t>(fps, 1, 60);
  const auto interval = std::chrono::microseconds(1'000'000 / rate);
  auto held = [this] {
    CapturedFrame out = frame();
    out.sequence = sequence_;
    return out;
  };
  if (has_frame_ && due_ && now < *due_ - interval / 4) return held();
  // The next capture falls due one interval after this one was due; a gate left far behind (no
  // calls for a while) starts again from now rather than catching up in a burst.
  auto next_due = [&] { return due_ && now - *due_ < interval ? *due_ + interval : now + interval; };
  if (has_frame_ && unchanged_since_grab()) {
    due_ = next_due();
    return held();
  }
  auto grabbed = grab();
  if (!grabbed) return grabbed.error();
  if (*grabbed) {
    has_frame_ = true;
    due_ = next_due();
    sequence_ = sequence_ == std::numeric_limits<uint64_t>::max() ? 1 : sequence_ + 1;
  } else if (!has_frame_) {
    return CaptureError::invalid_state("No frame available yet");
  }
  return held();
}

bool FrameCache::update(const CapturedFrame& frame) {
  if (valid_ && frame.sequence != 0 && frame.sequence == frame_sequence_ && frame_.same_geometry(frame)) return false;
  frame_sequence_ = frame.sequence;
  Hasher hasher;
  hasher.value(frame.width);
  hasher.value(frame.height);
  hasher.value(frame.row_pitch);
  hasher.value(frame.source_width);
  hasher.value(frame.source_height);
  hasher.value(frame.size);
  hasher.bytes(frame.pixels, frame.size);
  if (valid_ && frame_.same_geometry(frame) && hash_ == hasher.h) return false;
  frame_.assign(frame);
  hash_ = hasher.h;
  valid_ = true;
  sequence_ = sequence_ == std::numeric_limits<uint64_t>::max() ? 1 : sequence_ + 1;
  return true;
}

bool sample_cached_frame(const FrameCache& cache, bool changed, SampleRequest& request) {
  if (!cache.valid()) return false;
  auto& memo = request.memo;
  if (!changed && memo.sequence == cache.sequence() && memo.grid_valid && memo.columns == request.columns &&
      memo.rows == request.rows && memo.region_key == request.region_key &&
      memo.display_index == request.display_index) {
    return true;
  }
  uint32_t fw = std::max<uint32_t>(1, cache.width());
  uint32_t fh = std::max<uint32_t>(1, cache.height());
  uint32_t sw = fw;
  uint32_t sh = fh;
  if (cache.source_width() != 0 && cache.source_height() != 0) {
    sw = cache.source_width();
    sh = cache.source_height();
  } else if (request.display_size) {
    sw = request.display_size->width;
    sh = request.display_size->height;
  }
  FrameRect rect = to_rect(request.region, sw, sh, fw, fh);
  uint32_t columns = std::max<uint32_t>(1, request.columns);
  uint32_t rows = std::max<uint32_t>(1, request.rows);
  const auto& pixels = cache.pixels();
  for (uint32_t r = 0; r < rows; ++r) {
    uint64_t py = uint64_t{rect.y} + grid_source_index(r, rows, rect.height);
    for (uint32_t c = 0; c < columns; ++c) {
      uint64_t px = uint64_t{rect.x} + grid_source_index(c, columns, rect.width);
      uint64_t offset = py * cache.row_pitch() + px * 4;
      uint32_t value = 0;
      if (offset + 2 < pixels.size()) {
        value = (uint32_t{pixels[offset + 2]} << 16) | (uint32_t{pixels[offset + 1]} << 8) | pixels[offset];
      }
      size_t at = static_cast<size_t>(r) * columns + c;
      if (at < request.samples.size()) request.samples[at] = value;
    }
  }
  memo.sequence = cache.sequence();
  memo.grid_valid = true;
  memo.columns = request.columns;
  memo.rows = request.rows;
  memo.region_key = request.region_key;
  memo.display_index = request.display_index;
  return true;
}

}  // namespace resource::screen
