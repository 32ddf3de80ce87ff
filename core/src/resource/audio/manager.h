#pragma once
// Core's audio source over PulseAudio: the device list taken at the first connection to the server
// that works and kept for the run, at most one capture stream per device index shared by every
// effect attached to it, and the rings of mono samples the spectrum reads.
//
// Inputs are the server's sources that monitor no sink; outputs are its sinks, recorded from their
// monitor sources; the default output is the default sink's monitor, whose name the connection
// keeps from the server's change events, so asking whether a capture still follows it costs no
// round trip.
//
// Nothing but one thread of the capture's own ("audio-connect", which starts connecting when the
// capture is made) waits for the server: it connects, takes the lists and builds the streams that
// callers ask for, each wait bounded; callers only read what it has, except that a device list
// asked for during that first attempt waits for its end, or has itself called back at its end by
// a caller that holds no thread meanwhile. A server that is missing or lost (it stopped or
// restarted) is connected to again on a later use, at most once a second; captures made on the
// lost connection count as stale, and the analysis has them rebuilt on the new one, each device
// found again by its name. So does a capture whose stream failed on a running server, most often
// because its sink or source went away. A device the server lacks records nothing until it is
// back, found by the same name; one the first lists did not have is not listed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "resource/audio/capture.h"

namespace resource::audio {

class PulseAudioCapture final : public AudioCapture {
 public:
  // `server`: a PulseAudio server address; empty: the client's default ($PULSE_SERVER, then the
  // user's runtime folder). A server is never started on demand.
  explicit PulseAudioCapture(std::string server = {}, std::chrono::milliseconds wait_bound = kServerWaitBound);
  ~PulseAudioCapture() override;
  PulseAudioCapture(const PulseAudioCapture&) = delete;
  PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

  // While the first connection attempt is under way, waits for its lists, at most one wait's
  // bound.
  std::vector<AudioDeviceInfo> list_devices() const override;
  std::vector<AudioDeviceInfo> known_devices() const override;
  // Called once the first attempt is over, or capture stops.
  void when_listed(std::function<void()> listed) const override;
  common::Status ensure_capture(uint64_t device_index) override;
  void release_capture(uint64_t device_index) override;
  common::Status build_stream(uint64_t device_index) override;
  bool is_capture_current(uint64_t device_index) const override;
  void read_latest_samples(uint64_t device_index, std::span<float> out) const override;
  std::optional<uint32_t> sample_rate(uint64_t device_index) const override;

  // The effects attached to the index's capture; 0 without a capture.
  uint64_t attach_count(uint64_t device_index) const;
  // The sink or source name the index's capture records, when it runs.
  std::optional<std::string> capture_identifier(uint64_t device_index) const;
  // The default sink as the server last announced it; none without a server.
  std::optional<std::string> default_output() const;

  // Stops every stream, the connection and the thread, ending any wait on the server; later
  // captures fail.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace resource::audio
