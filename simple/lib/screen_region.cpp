#include "lib/screen_region.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tevra::region {

common::Result<Monitor> pick_monitor(const std::vector<Monitor>& monitors, uint64_t index,
                                     std::optional<uint32_t> width, std::optional<uint32_t> height) {
  if (width && height) {
    for (const auto& m : monitors)
      if (m.width == *width && m.height == *height) return m;
  }
  if (index >= monitors.size()) {
    return common::fail(fmt::format("Display index {} out of range (have {} monitors)", index, monitors.size()));
  }
  return monitors[index];
}

common::Status check_overlay_size(uint64_t width, uint64_t height) {
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  if (width > kMax) return common::fail(fmt::format("Monitor width {} exceeds Win32 window size limits", width));
  if (height > kMax) return common::fail(fmt::format("Monitor height {} exceeds Win32 window size limits", height));
  if (width == 0 || height == 0) return common::fail("Target monitor has an invalid size");
  return {};
}

int32_t Drag::clamp_x(int64_t x) const { return static_cast<int32_t>(std::clamp<int64_t>(x, 0, width_)); }
int32_t Drag::clamp_y(int64_t y) const { return static_cast<int32_t>(std::clamp<int64_t>(y, 0, height_)); }

void Drag::press(int32_t x, int32_t y) {
  dragging_ = true;
  start_x_ = current_x_ = x;
  start_y_ = current_y_ = y;
}

void Drag::move(int32_t x, int32_t y) {
  if (!dragging_) return;
  current_x_ = x;
  current_y_ = y;
}

std::optional<Region> Drag::release(int32_t x, int32_t y) {
  current_x_ = x;
  current_y_ = y;
  if (!dragging_) return std::nullopt;
  dragging_ = false;
  int64_t sx = clamp_x(start_x_), sy = clamp_y(start_y_);
  int64_t ex = clamp_x(x), ey = clamp_y(y);
  Region r{static_cast<uint32_t>(std::min(sx, ex)), static_cast<uint32_t>(std::min(sy, ey)),
           static_cast<uint32_t>(std::llabs(ex - sx)), static_cast<uint32_t>(std::llabs(ey - sy))};
  if (r.width > 2 && r.height > 2) return r;
  return std::nullopt;
}

std::optional<Rect> Drag::selection() const {
  if (!dragging_) return std::nullopt;
  int32_t sx = clamp_x(start_x_), sy = clamp_y(start_y_);
  int32_t cx = clamp_x(current_x_), cy = clamp_y(current_y_);
  return Rect{std::min(sx, cx), std::min(sy, cy), std::abs(cx - sx), std::abs(cy - sy)};
}

}  // namespace tevra::region
