#pragma once
// The pieces shared by every screen capturer and the capture manager: capture errors, the frame a
// capturer hands back, the size rule that shrinks frames to the pixel budget, the capture-rate
// gate, the per-handle frame cache and the sampling of a cached frame into a grid of colours.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/screen_region.h"
#include "resource/screen/capture_service.h"

namespace resource::screen {

struct CaptureError {
  enum class Kind : uint8_t { Unsupported, Os, InvalidState };
  Kind kind = Kind::InvalidState;
  std::string message;  // for Os: the name of the failing call
  uint32_t code = 0;    // for Os: the error code

  static CaptureError unsupported(std::string message) { return {Kind::Unsupported, std::move(message), 0}; }
  static CaptureError os(std::string context, uint32_t code) { return {Kind::Os, std::move(context), code}; }
  static CaptureError invalid_state(std::string message) { return {Kind::InvalidState, std::move(message), 0}; }

  // "Screen capture unsupported: {}", "Screen capture OS error ({}): 0x{:08X}" or
  // "Screen capture invalid state: {}".
  std::string text() const;
};

// A value or a capture error.
template <class T>
class CaptureResult {
 public:
  CaptureResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  CaptureResult(CaptureError error) : state_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  const CaptureError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, CaptureError> state_;
};

// One captured frame, borrowing its capturer's buffer until that capturer's next capture.
struct CapturedFrame {
  const uint8_t* pixels = nullptr;  // blue, green, red, alpha; rows top to bottom
  size_t size = 0;                  // bytes at `pixels`
  size_t row_pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t source_width = 0;  // the screen area the frame shows
  uint32_t source_height = 0;
  // Counts the capturer's frames whose content may differ from the one before; 0 for a frame
  // that does not say (its content is then compared).
  uint64_t sequence = 0;
};

// A frame's own copy of its pixels and geometry, valid however often its capturer grabs again.
struct OwnedFrame {
  std::vector<uint8_t> pixels;
  size_t row_pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t source_width = 0;
  uint32_t source_height = 0;

  bool same_geometry(const CapturedFrame& frame) const {
    return width == frame.width && height == frame.height && row_pitch == frame.row_pitch &&
           source_width == frame.source_width && source_height == frame.source_height;
  }
  // Copies the frame in, keeping the pixels' storage.
  void assign(const CapturedFrame& frame) {
    pixels.assign(frame.pixels, frame.pixels + frame.size);
    row_pitch = frame.row_pitch;
    width = frame.width;
    height = frame.height;
    source_width = frame.source_width;
    source_height = frame.source_height;
  }
  CapturedFrame view(uint64_t sequence) const {
    return {pixels.data(), pixels.size(), row_pitch, width, height, source_width, source_height, sequence};
  }
};

struct TargetSize {
  uint32_t width = 1;
  uint32_t height = 1;
  bool operator==(const TargetSize&) const = default;
};

// Halves both sides (rounding down, never below 1) until the area fits `budget`; 0 is no limit.
TargetSize target_size(uint32_t source_width, uint32_t source_height, uint32_t budget);

struct FrameRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 1;
  uint32_t height = 1;
  bool operator==(const FrameRect&) const = default;
};

// The region's rectangle in frame pixels; a Custom region is given in source pixels and clamped
// to the frame.
FrameRect to_rect(const manager::ScreenRegion& region, uint32_t source_width, uint32_t source_height,
                  uint32_t frame_width, uint32_t frame_height);

// A capturer of one display: its frames come through the capture-rate gate. A display's capture
// thread (display_capture.h) is its only caller in Core, and the handles of the display share it.
//
// The gate keeps a schedule rather than timing from the last capture: a capture falls due every
// 1/fps, and a call up to a quarter of that early takes it. A caller pacing itself on a clock of its
// own (60 a second, say) then captures at the rate asked, not on every third call whenever the
// clocks' rounding puts a call a microsecond short.
class Capturer {
 public:
  virtual ~Capturer() = default;

  // The held frame until the next capture falls due; otherwise a new capture. "No frame available
  // yet" (InvalidState) when nothing was ever captured.
  CaptureResult<CapturedFrame> next_frame(uint8_t fps, std::chrono::steady_clock::time_point now);

 protected:
  // Captures into the capturer's buffer; false when the screen had no new frame.
  virtual CaptureResult<bool> grab() = 0;
  // The held frame; valid once grab() returned true.
  virtual CapturedFrame frame() const = 0;
  // Whether the screen is known not to have changed since the last grab; a capture that falls due
  // then keeps the held frame without grabbing.
  virtual bool unchanged_since_grab() { return false; }

 public:
  // A descriptor that becomes readable when the screen may have changed since the last grab; -1
  // when the capturer cannot tell, and is then asked at every due capture.
  virtual int change_fd() const { return -1; }
  // Without waiting: whether the screen may have changed since the last grab (true when the
  // capturer cannot tell). Reads what `change_fd` has to say.
  virtual bool change_pending() { return true; }
  bool has_frame() const { return has_frame_; }

 private:
  bool has_frame_ = false;
  uint64_t sequence_ = 0;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

// A handle's copy of the last frame it captured, which tells whether a new frame changed anything.
class FrameCache {
 public:
  // Whether the frame differs from the cached one (it is then copied in). A frame with the cached
  // frame's capturer sequence is the same frame and is not compared again.
  bool update(const CapturedFrame& frame);
  void invalidate() { valid_ = false; }

  bool valid() const { return valid_; }
  uint64_t sequence() const { return sequence_; }
  const std::vector<uint8_t>& pixels() const { return frame_.pixels; }
  uint32_t width() const { return frame_.width; }
  uint32_t height() const { return frame_.height; }
  size_t row_pitch() const { return frame_.row_pitch; }
  uint32_t source_width() const { return frame_.source_width; }
  uint32_t source_height() const { return frame_.source_height; }

 private:
  OwnedFrame frame_;
  uint64_t hash_ = 0;
  uint64_t frame_sequence_ = 0;  // the capturer's sequence of the cached frame
  uint64_t sequence_ = 0;
  bool valid_ = false;
};

// Samples the cached frame into `request.samples` after a cache update that reported `changed`.
// False (nothing written) while the cache holds no frame. An unchanged frame sampled for the same
// grid, region and display keeps the last samples.
bool sample_cached_frame(const FrameCache& cache, bool changed, SampleRequest& request);

}  // namespace resource::screen
