#pragma once
// What effects use of screen capture: the list of displays, the size of one display, and a handle
// on the shared capturer of a display that samples its frames into a small grid of colours. The
// capture manager implements it over the platform's capture; tests use a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/screen_region.h"

namespace resource::screen {

struct DisplayInfo {
  uint64_t index = 0;
  std::string name;
  uint32_t width = 1;
  uint32_t height = 1;
  bool is_hdr = false;
  // The screen's size in millimetres, when the display reports one.
  std::optional<double> width_mm = std::nullopt;
  std::optional<double> height_mm = std::nullopt;

  // {"index", "name", "width", "height", "is_hdr", "width_mm", "height_mm", "physical_width_mm",
  // "physical_height_mm"}; an unknown size is null, and the physical sizes repeat the sizes.
  nlohmann::json to_json() const {
    auto mm = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return {{"index", index},
            {"name", name},
            {"width", width},
            {"height", height},
            {"is_hdr", is_hdr},
            {"width_mm", mm(width_mm)},
            {"height_mm", mm(height_mm)},
            {"physical_width_mm", mm(width_mm)},
            {"physical_height_mm", mm(height_mm)}};
  }
};

struct DisplaySize {
  uint32_t width = 1;
  uint32_t height = 1;
};

// One capture call's request, kept in the effect's screen state between calls.
struct SampleRequest {
  uint32_t columns = 1;  // at least 1
  uint32_t rows = 1;     // at least 1
  manager::ScreenRegion region;
  uint64_t region_key = 0;  // changes whenever the region changes
  uint64_t display_index = 0;
  std::optional<DisplaySize> display_size;
  // columns x rows colours 0xRRGGBB, row by row; the capturer writes them.
  std::vector<uint32_t> samples;
  // What the last sampling was made from; the capturer skips sampling while nothing changed.
  struct Memo {
    uint64_t sequence = 0;
    bool grid_valid = false;
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint64_t region_key = 0;
    uint64_t display_index = 0;
  } memo;

  // Forget the last sampling, so the next capture samples afresh.
  void reset_memo() { memo = Memo{}; }
};

// One effect's hold on the shared capturer of a display; destroying it releases that hold.
class ScreenCaptureHandle {
 public:
  virtual ~ScreenCaptureHandle() = default;
  // True when `request.samples` holds the colours of a frame, false when no frame is available yet.
  virtual common::Result<bool> capture_frame(SampleRequest& request) = 0;
};

class ScreenCaptureService {
 public:
  virtual ~ScreenCaptureService() = default;
  // Every display, in index order.
  virtual common::Result<std::vector<DisplayInfo>> enumerate_displays() const = 0;
  // The display's size, each side at least 1; nothing when there is no such display.
  virtual std::optional<DisplaySize> find_display(uint64_t index) const = 0;
  virtual common::Result<std::unique_ptr<ScreenCaptureHandle>> acquire_capturer(uint64_t display_index) = 0;
};

}  // namespace resource::screen
