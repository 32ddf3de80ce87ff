#pragma once
// The global screen-capture settings: pixel budget, capture rate and capture method.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "model/settings.h"

namespace resource::screen {

inline constexpr uint32_t kDefaultMaxPixels = 2304;
inline constexpr uint8_t kDefaultCaptureFps = 30;

// 0 stays 0 (no limit); anything else becomes the nearest supported budget, the larger on a tie.
uint32_t snap_capture_pixels(uint32_t pixels);

// 0 becomes 1, values above 60 become 60.
uint8_t clamp_capture_fps(uint32_t fps);

enum class CaptureMethod : uint8_t { Dxgi, Gdi, Graphics };

// Case-insensitive; an unknown name gives nothing.
std::optional<CaptureMethod> parse_capture_method(std::string_view name);
std::string_view capture_method_name(CaptureMethod method);

// Live values, read by capture threads and changed by API calls.
//
// Capturers are made for one method and one budget: setting the method (even to the same value)
// or changing the budget drops every capturer through the invalidation listener and then bumps
// the generation, so capture handles notice the change on their next capture.
class CaptureSettings {
 public:
  uint32_t max_pixels() const { return max_pixels_.load(); }
  uint8_t fps() const { return fps_.load(); }
  CaptureMethod method() const { return method_.load(); }
  uint64_t generation() const { return generation_.load(); }

  // Returns whether the stored budget changed.
  bool set_max_pixels(uint32_t pixels);
  void set_fps(uint32_t fps) { fps_.store(clamp_capture_fps(fps)); }
  void set_method(CaptureMethod method);

  // Called after a change of method or budget, before the generation moves on (the capture
  // manager drops its capturers there). Replaces any earlier listener; empty removes it.
  void set_invalidation_listener(std::function<void()> listener);

  // Applies a loaded record: budget snapped, rate clamped, an unknown method ignored.
  void apply(const api::dto::ScreenCaptureConfigDto& config);
  api::dto::ScreenCaptureConfigDto to_dto() const;

 private:
  std::atomic<uint32_t> max_pixels_{kDefaultMaxPixels};
  std::atomic<uint8_t> fps_{kDefaultCaptureFps};
  std::atomic<CaptureMethod> method_{CaptureMethod::Dxgi};
  std::atomic<uint64_t> generation_{0};
  std::mutex listener_mutex_;
  std::function<void()> listener_;

  void invalidate();
};

}  // namespace resource::screen
