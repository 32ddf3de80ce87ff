#pragma once
// The small layout records every device record embeds: layout and device kinds, flips, LED grids,
// segment definitions, output LED-count limits and colours, with their one JSON form.
//
// Writers come in two flavours with the same keys and omissions: `to_ordered_json` keeps the
// declared key order (device files), `to_json` gives a value whose keys are sorted (clients).

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"

namespace manager {

enum class SegmentType : uint8_t { Single, Linear, Matrix, Preset };

inline constexpr std::array<std::string_view, 4> kSegmentTypeNames = {"Single", "Linear", "Matrix", "Preset"};

enum class DeviceType : uint8_t {
  Motherboard,
  Dram,
  Gpu,
  Cooler,
  LedStrip,
  Keyboard,
  Mouse,
  MouseMat,
  Headset,
  HeadsetStand,
  Gamepad,
  Light,
  Speaker,
  Virtual,
  Storage,
  Case,
  Microphone,
  Accessory,
  Keypad,
  Laptop,
  Monitor,
  Unknown,
};

inline constexpr std::array<std::string_view, 22> kDeviceTypeNames = {
    "Motherboard", "Dram",         "Gpu",     "Cooler", "LedStrip", "Keyboard", "Mouse",   "MouseMat",
    "Headset",     "HeadsetStand", "Gamepad", "Light",  "Speaker",  "Virtual",  "Storage", "Case",
    "Microphone",  "Accessory",    "Keypad",  "Laptop", "Monitor",  "Unknown"};

std::string_view to_string(SegmentType type);
std::string_view to_string(DeviceType type);

struct LayoutTransform {
  bool flip_horizontal = false;
  bool flip_vertical = false;

  bool any() const { return flip_horizontal || flip_vertical; }
  bool operator==(const LayoutTransform&) const = default;
};

// Cell (x, y) is map[y * width + x]; a negative entry is a cell without an LED. The map's length
// is not tied to width * height.
struct MatrixMap {
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<int64_t> map;

  // Number of cells that hold an LED.
  uint64_t led_cells() const;
  bool operator==(const MatrixMap&) const = default;
};

struct SegmentDefinition {
  std::string id;
  std::string name;
  SegmentType segment_type = SegmentType::Single;
  uint64_t leds_count = 0;
  std::optional<MatrixMap> matrix;
  std::optional<std::string> image_url;
  LayoutTransform transform;

  bool operator==(const SegmentDefinition&) const = default;
};

struct OutputCapabilities {
  bool editable = false;
  uint64_t min_total_leds = 0;
  uint64_t max_total_leds = 0;
  std::optional<std::vector<uint64_t>> allowed_total_leds;

  bool operator==(const OutputCapabilities&) const = default;
};

struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;

  bool operator==(const Color&) const = default;
};

// ---- reading (from a parsed tree; JSON text and JSON values read alike) ----------------------

common::Status decode(const common::json::Value& v, SegmentType& out);
common::Status decode(const common::json::Value& v, LayoutTransform& out);
common::Status decode(const common::json::Value& v, MatrixMap& out);
common::Status decode(const common::json::Value& v, SegmentDefinition& out);
common::Status decode(const common::json::Value& v, Color& out);

// ---- writing ---------------------------------------------------------------------------------

// Flags only when true: no flips is {}.
nlohmann::ordered_json to_ordered_json(const LayoutTransform& transform);
nlohmann::ordered_json to_ordered_json(const MatrixMap& matrix);
// matrix, image_url and transform are left out when absent / without flips.
nlohmann::ordered_json to_ordered_json(const SegmentDefinition& segment);
// allowed_total_leds is written as null when absent.
nlohmann::ordered_json to_ordered_json(const OutputCapabilities& capabilities);
nlohmann::ordered_json to_ordered_json(const Color& color);

nlohmann::json to_json(SegmentType type);
nlohmann::json to_json(DeviceType type);
nlohmann::json to_json(const LayoutTransform& transform);
nlohmann::json to_json(const MatrixMap& matrix);
nlohmann::json to_json(const SegmentDefinition& segment);
nlohmann::json to_json(const OutputCapabilities& capabilities);
nlohmann::json to_json(const Color& color);

}  // namespace manager

namespace manager::layout {

// The sum of the segments' LED counts, or nothing when it does not fit in 64 bits. A wrapped sum
// must never pass for a real total: it would let a list of absurd counts through as a small one.
template <class Segments>
std::optional<uint64_t> led_total(const Segments& segments) {
  uint64_t total = 0;
  for (const auto& segment : segments) {
    if (segment.leds_count > std::numeric_limits<uint64_t>::max() - total) return std::nullopt;
    total += segment.leds_count;
  }
  return total;
}

// The most cells a Matrix or Preset segment's grid may have on an output with these limits: the
// output's maximum LED total, but never fewer than 65,536 (a grid has holes: a monitor frame of
// n LEDs spans far more than n cells), and 65,536 when the output names no maximum.
uint64_t max_grid_cells(const OutputCapabilities& capabilities);

// The checks a new segment list must pass for an output with `output_leds_count` LEDs and the
// given limits; the first failing rule gives the error text. A total that does not fit in 64 bits
// counts as the largest value and is always outside the allowed range. Pure: nothing is changed.
common::Status check_segment_definitions(const std::vector<SegmentDefinition>& segments, uint64_t output_leds_count,
                                         const OutputCapabilities& capabilities);

// The flips a layout kind can show: none on Single, no vertical flip on Linear.
LayoutTransform reduce_transform(SegmentType type, LayoutTransform transform);

}  // namespace manager::layout
