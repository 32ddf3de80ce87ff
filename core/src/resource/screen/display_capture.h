#pragma once
// The capture thread of one display: it grabs through its capturer at the capture rate and hands
// the latest frame to any number of readers, so one capture serves every effect that follows the
// display and no reader waits for a grab (beyond, once, the display's first).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "resource/screen/frame.h"

namespace resource::screen {

// A frame as the capture thread publishes it: its own copy of the pixels, never written again.
struct PublishedFrame : OwnedFrame {
  uint64_t sequence = 0;  // counts the published frames of one display capture, from 1

  CapturedFrame view() const { return OwnedFrame::view(sequence); }
};

class DisplayCapture {
 public:
  struct Options {
    // A replacement capturer, made on the capture thread when the current one lost its screen.
    std::function<CaptureResult<std::unique_ptr<Capturer>>()> remake;
    // The capture rate, read before every capture.
    std::function<uint8_t()> fps;
    // While true the thread grabs nothing (the screen is off).
    std::function<bool()> paused;
    // How long the thread waits before trying again after a capturer could not be replaced, or its
    // replacement lost the screen too.
    std::chrono::milliseconds retry_delay{250};
  };

  // What a reader finds: the latest frame (none before the first), and the error that keeps new
  // frames from coming, until a capture succeeds again.
  struct Latest {
    std::shared_ptr<const PublishedFrame> frame;
    std::optional<CaptureError> error;
  };

  // Starts the thread with a capturer already made (so that its creation error reaches whoever
  // asked for it); when the thread cannot start, every reader gets that error.
  DisplayCapture(std::unique_ptr<Capturer> capturer, Options options);
  // Stops and joins the thread.
  ~DisplayCapture();
  DisplayCapture(const DisplayCapture&) = delete;
  DisplayCapture& operator=(const DisplayCapture&) = delete;

  Latest latest() const;
  // The latest frame, or, before the first grab has ended, that grab's outcome waited for up to
  // `limit`: a reader that just attached gets a frame, as it would from a grab of its own.
  Latest first(std::chrono::milliseconds limit) const;
  // Stops and joins the thread; the latest frame stays readable. Idempotent.
  void stop();

 private:
  void run();
  // Sleeps until `deadline` (none: no time limit) or until `fd` (-1: none) is readable; false once
  // the thread is to stop.
  bool wait(std::optional<std::chrono::steady_clock::time_point> deadline, int fd);
  // One due capture: grabs, replaces a capturer that lost its screen, publishes. Returns when the
  // next attempt is due at the earliest (later than one interval after a failed replacement).
  std::chrono::steady_clock::time_point capture_once(std::chrono::steady_clock::time_point now,
                                                     std::chrono::microseconds interval);
  void publish(const CapturedFrame& frame);
  void publish_error(CaptureError error);

  Options options_;
  std::unique_ptr<Capturer> capturer_;  // capture thread only
  uint64_t last_capturer_sequence_ = 0;
  uint64_t published_ = 0;
  bool failing_ = false;                     // an error is published
  std::shared_ptr<PublishedFrame> current_;  // the latest, as the thread may not write it
  std::shared_ptr<PublishedFrame> spare_;    // the one before, refilled once no reader holds it

  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;  // readable once the thread is to stop
  mutable std::mutex mutex_;
  mutable std::condition_variable published_cv_;  // the first frame or error is in
  std::shared_ptr<const PublishedFrame> latest_;
  std::optional<CaptureError> error_;
  std::thread thread_;
};

}  // namespace resource::screen
