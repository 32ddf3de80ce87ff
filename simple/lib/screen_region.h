#pragma once
// Choosing the monitor for the region overlay and following the drag on it, in the monitor's
// physical pixels. No window here: the overlay feeds these the pointer and paints what they say.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"

namespace tevra::region {

// A monitor in physical pixels on the virtual screen, in the window system's order.
struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int scale = 1;  // physical pixels per window-system unit

  bool operator==(const Monitor&) const = default;
};

// The chosen rectangle, relative to the monitor's top-left corner.
struct Region {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;

  bool operator==(const Region&) const = default;
};

// The first monitor of exactly width x height when both are given and one matches; else the one
// at `index`.
common::Result<Monitor> pick_monitor(const std::vector<Monitor>& monitors, uint64_t index,
                                     std::optional<uint32_t> width, std::optional<uint32_t> height);

// A monitor the overlay can cover: each side fits a signed 32-bit size and is not 0.
common::Status check_overlay_size(uint64_t width, uint64_t height);

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const Rect&) const = default;
};

// The left-button drag over a monitor of width x height, points in its pixels.
class Drag {
 public:
  Drag(uint32_t width, uint32_t height) : width_(width), height_(height) {}

  void press(int32_t x, int32_t y);
  void move(int32_t x, int32_t y);
  // Ends the drag: the rectangle when each side exceeds 2 pixels, else nothing. The start and end
  // points are held on the monitor first.
  std::optional<Region> release(int32_t x, int32_t y);

  bool dragging() const { return dragging_; }
  // What to paint while dragging: start to current point, held on the monitor.
  std::optional<Rect> selection() const;

 private:
  int32_t clamp_x(int64_t x) const;
  int32_t clamp_y(int64_t y) const;

  uint32_t width_;
  uint32_t height_;
  bool dragging_ = false;
  int32_t start_x_ = 0;
  int32_t start_y_ = 0;
  int32_t current_x_ = 0;
  int32_t current_y_ = 0;
};

}  // namespace tevra::region
