#pragma once
// Core's screen source: the display list, one shared capture per display and capture method,
// and the handles through which effects sample frames into grids of colours.
//
// Each display that some effect follows has a capture thread of its own ("screen-capture"),
// started by the first handle on it and stopped when the last one goes: it grabs at the capture
// rate and hands the latest frame to every handle, so effects on the frame-runner threads only
// read and sample, and one grab serves all devices of a display. The power monitor, started by
// the first capture, polls the X server's DPMS state about once a second; while the screen is off,
// captures yield black frames and the capture threads grab nothing. A monitor that cannot open or
// loses its server is started again after a pause that grows while it keeps failing, and while it
// is down the power counts as not known, so captures go on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "resource/screen/capture_service.h"
#include "resource/screen/capture_settings.h"
#include "resource/screen/frame.h"
#include "resource/screen/power_probe.h"

namespace resource::screen {

using CapturerFactory =
    std::function<CaptureResult<std::unique_ptr<Capturer>>(CaptureMethod method, uint64_t index, uint32_t budget)>;

struct CaptureManagerOptions {
  // The X display to capture ($DISPLAY); empty: no display, no displays, capture Unsupported.
  std::string display;
  // How often the power monitor asks the server.
  std::chrono::milliseconds power_poll_interval{1000};
  // The waits before the power monitor starts again after it failed: doubled after each failure
  // in a row, up to the bound.
  std::chrono::milliseconds power_restart_delay{1000};
  std::chrono::milliseconds power_restart_max_delay{30'000};
  // Opens the power monitor's probe; empty: the DPMS state of `display`.
  PowerProbeFactory open_power_probe;
  // Makes the capturers; empty: the X11 capturers of `display`.
  CapturerFactory make_capturer;
};

class CaptureManager final : public ScreenCaptureService {
 public:
  struct Shared;

  CaptureManager(std::shared_ptr<CaptureSettings> settings, CaptureManagerOptions options);
  // Stops the power monitor; handles still held keep their captures running.
  ~CaptureManager() override;
  CaptureManager(const CaptureManager&) = delete;
  CaptureManager& operator=(const CaptureManager&) = delete;

  common::Result<std::vector<DisplayInfo>> enumerate_displays() const override;
  std::optional<DisplaySize> find_display(uint64_t index) const override;
  common::Result<std::unique_ptr<ScreenCaptureHandle>> acquire_capturer(uint64_t display_index) override;

  // Stops and joins the power monitor thread; captures go on with the last known power state.
  void shutdown();

  // The display power state the monitor writes and captures read.
  std::atomic<uint8_t>& power_state();
  // Whether the power monitor thread was ever started.
  bool power_monitor_started() const;

  // The shares held on the capture of (index, method); 0 when there is none.
  uint64_t references(uint64_t index, CaptureMethod method) const;
  // Captures (each with its thread) in the map.
  size_t capturer_count() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// The frame a capture handle last sampled from (for tests and diagnostics).
const FrameCache* handle_frame_cache(const ScreenCaptureHandle& handle);

}  // namespace resource::screen
