#include "model/layout.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "common/json_extra.h"

namespace manager {

using common::Status;
using common::json::RecordReader;
using common::json::Value;

std::string_view to_string(SegmentType type) { return kSegmentTypeNames[static_cast<size_t>(type)]; }
std::string_view to_string(DeviceType type) { return kDeviceTypeNames[static_cast<size_t>(type)]; }

uint64_t MatrixMap::led_cells() const {
  return static_cast<uint64_t>(std::count_if(map.begin(), map.end(), [](int64_t cell) { return cell >= 0; }));
}

Status decode(const Value& v, SegmentType& out) {
  return common::json::decode_enum(v, out, kSegmentTypeNames, "SegmentType");
}

Status decode(const Value& v, LayoutTransform& out) {
  return RecordReader("LayoutTransform")
      .defaulted("flip_horizontal", out.flip_horizontal)
      .defaulted("flip_vertical", out.flip_vertical)
      .read(v);
}

Status decode(const Value& v, MatrixMap& out) {
  return RecordReader("MatrixMap")
      .required("width", out.width)
      .required("height", out.height)
      .required("map", out.map)
      .read(v);
}

Status decode(const Value& v, SegmentDefinition& out) {
  return RecordReader("SegmentDefinition")
      .required("id", out.id)
      .required("name", out.name)
      .required("segment_type", out.segment_type)
      .required("leds_count", out.leds_count)
      .defaulted("matrix", out.matrix)
      .defaulted("image_url", out.image_url)
      .defaulted("transform", out.transform)
      .read(v);
}

Status decode(const Value& v, Color& out) {
  return RecordReader("Color").required("r", out.r).required("g", out.g).required("b", out.b).read(v);
}

nlohmann::ordered_json to_ordered_json(const LayoutTransform& transform) {
  auto out = nlohmann::ordered_json::object();
  if (transform.flip_horizontal) out["flip_horizontal"] = true;
  if (transform.flip_vertical) out["flip_vertical"] = true;
  return out;
}

nlohmann::ordered_json to_ordered_json(const MatrixMap& matrix) {
  auto out = nlohmann::ordered_json::object();
  out["width"] = matrix.width;
  out["height"] = matrix.height;
  out["map"] = matrix.map;
  return out;
}

nlohmann::ordered_json to_ordered_json(const SegmentDefinition& segment) {
  auto out = nlohmann::ordered_json::object();
  out["id"] = segment.id;
  out["name"] = segment.name;
  out["segment_type"] = std::string(to_string(segment.segment_type));
  out["leds_count"] = segment.leds_count;
  if (segment.matrix) out["matrix"] = to_ordered_json(*segment.matrix);
  if (segment.image_url) out["image_url"] = *segment.image_url;
  if (segment.transform.any()) out["transform"] = to_ordered_json(segment.transform);
  return out;
}

nlohmann::ordered_json to_ordered_json(const OutputCapabilities& capabilities) {
  auto out = nlohmann::ordered_json::object();
  out["editable"] = capabilities.editable;
  out["min_total_leds"] = capabilities.min_total_leds;
  out["max_total_leds"] = capabilities.max_total_leds;
  if (capabilities.allowed_total_leds) {
    out["allowed_total_leds"] = *capabilities.allowed_total_leds;
  } else {
    out["allowed_total_leds"] = nullptr;
  }
  return out;
}

nlohmann::ordered_json to_ordered_json(const Color& color) {
  auto out = nlohmann::ordered_json::object();
  out["r"] = color.r;
  out["g"] = color.g;
  out["b"] = color.b;
  return out;
}

nlohmann::json to_json(SegmentType type) { return std::string(to_string(type)); }
nlohmann::json to_json(DeviceType type) { return std::string(to_string(type)); }
nlohmann::json to_json(const LayoutTransform& transform) { return common::json::to_sorted(to_ordered_json(transform)); }
nlohmann::json to_json(const MatrixMap& matrix) { return common::json::to_sorted(to_ordered_json(matrix)); }
nlohmann::json to_json(const SegmentDefinition& segment) { return common::json::to_sorted(to_ordered_json(segment)); }
nlohmann::json to_json(const OutputCapabilities& capabilities) {
  return common::json::to_sorted(to_ordered_json(capabilities));
}
nlohmann::json to_json(const Color& color) { return common::json::to_sorted(to_ordered_json(color)); }

}  // namespace manager

namespace manager::layout {

namespace {
// A maximum LED total of this value means the output names no maximum.
constexpr uint64_t kNoMaxTotalLeds = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMinGridCells = 65'536;
}  // namespace

uint64_t max_grid_cells(const OutputCapabilities& capabilities) {
  if (capabilities.max_total_leds == kNoMaxTotalLeds) return kMinGridCells;
  return std::max(capabilities.max_total_leds, kMinGridCells);
}

common::Status check_segment_definitions(const std::vector<SegmentDefinition>& segments, uint64_t output_leds_count,
                                         const OutputCapabilities& capabilities) {
  for (const auto& segment : segments) {
    switch (segment.segment_type) {
      case SegmentType::Single:
        if (segment.leds_count != 1) return common::fail("Single segment must have leds_count = 1");
        if (segment.matrix) return common::fail("Single segment cannot include matrix map");
        break;
      case SegmentType::Linear:
        if (segment.matrix) return common::fail("Linear segment cannot include matrix map");
        break;
      case SegmentType::Matrix:
      case SegmentType::Preset: {
        if (!segment.matrix)
          return common::fail(fmt::format("{} segment requires matrix map", to_string(segment.segment_type)));
        uint64_t cells = segment.matrix->led_cells();
        if (cells != segment.leds_count) {
          return common::fail(
              fmt::format("Matrix leds_count mismatch: leds_count={}, map_has_leds={}", segment.leds_count, cells));
        }
        // The runner renders the whole grid every frame, holes included, so its size is bounded
        // by the output rather than by the LEDs the map names (and never computed as a product
        // that could wrap).
        const auto& matrix = *segment.matrix;
        const uint64_t limit = max_grid_cells(capabilities);
        if (matrix.width != 0 && matrix.height > limit / matrix.width) {
          return common::fail(fmt::format("{} segment grid {}x{} exceeds {} cells", to_string(segment.segment_type),
                                          matrix.width, matrix.height, limit));
        }
        break;
      }
    }
  }
  // A total past 64 bits shows as the largest value, and no output allows it.
  const auto summed = led_total(segments);
  const uint64_t total = summed.value_or(std::numeric_limits<uint64_t>::max());
  if (total != output_leds_count) {
    return common::fail(
        fmt::format("Segment total LED count {} must equal output leds_count {}", total, output_leds_count));
  }
  if (!summed || total < capabilities.min_total_leds || total > capabilities.max_total_leds) {
    return common::fail(fmt::format("Total LED count {} is outside allowed range {}..={}", total,
                                    capabilities.min_total_leds, capabilities.max_total_leds));
  }
  const auto& allowed = capabilities.allowed_total_leds;
  if (allowed && !allowed->empty() && std::find(allowed->begin(), allowed->end(), total) == allowed->end()) {
    return common::fail(
        fmt::format("Total LED count {} is not allowed (allowed: [{}])", total, fmt::join(*allowed, ", ")));
  }
  return {};
}

LayoutTransform reduce_transform(SegmentType type, LayoutTransform transform) {
  switch (type) {
    case SegmentType::Single: return {};
    case SegmentType::Linear: return LayoutTransform{transform.flip_horizontal, false};
    case SegmentType::Matrix:
    case SegmentType::Preset: return transform;
  }
  return transform;
}

}  // namespace manager::layout
