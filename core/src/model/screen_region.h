#pragma once
// The part of a display that a screen-following effect reads, tagged by "kind" in its JSON form.

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"

namespace manager {

struct ScreenRegion {
  enum class Kind : uint8_t { Full, Top, Bottom, Left, Right, Custom };

  Kind kind = Kind::Full;
  // Display pixels from the top-left corner; used by Custom only.
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;

  static ScreenRegion custom(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return ScreenRegion{Kind::Custom, x, y, width, height};
  }
  bool is_full() const { return kind == Kind::Full; }

  // Two regions are equal by kind and, for Custom, by the rectangle.
  bool operator==(const ScreenRegion& other) const {
    if (kind != other.kind) return false;
    if (kind != Kind::Custom) return true;
    return x == other.x && y == other.y && width == other.width && height == other.height;
  }
};

inline constexpr std::array<std::string_view, 6> kScreenRegionKinds = {"full", "top",   "bottom",
                                                                       "left", "right", "custom"};

// Object form (kind anywhere, other keys ignored) or array form (kind first, then x, y, width and
// height for custom). Fails as a whole.
common::Status decode(const common::json::Value& v, ScreenRegion& out);

// "kind" first, then x, y, width, height for Custom.
nlohmann::ordered_json to_ordered_json(const ScreenRegion& region);
nlohmann::json to_json(const ScreenRegion& region);

}  // namespace manager
