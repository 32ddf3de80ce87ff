#pragma once
// What effects use of audio capture: attaching to a device's capture, keeping it running, and
// reading its latest samples. The capture manager implements it over the sound server; tests use a
// fake that plays back samples they choose.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace resource::audio {

// Device indexes: inputs first, then outputs captured by loopback; this one is the current default
// output, whichever endpoint that is.
inline constexpr uint64_t kDefaultOutputIndex = 4294967295ULL;

// How long one wait on the sound server may take (a connection with its lists, a lookup, a
// stream's start); a device list asked for during the first connection waits no longer.
inline constexpr std::chrono::milliseconds kServerWaitBound{3000};

// Why a capture does not run although nothing failed: it is being started, its device is missing
// from the sound server (the capture says so once itself), or capture stopped with Core. Effects
// report none of these.
inline constexpr std::string_view kCaptureStarting = "Audio capture starting";
inline constexpr std::string_view kCaptureStopped = "Audio capture stopped";
inline constexpr std::string_view kDeviceMissing = "Audio device missing: ";
inline bool is_quiet_capture_error(std::string_view error) {
  return error == kCaptureStarting || error == kCaptureStopped || error.starts_with(kDeviceMissing);
}

enum class AudioDeviceKind : uint8_t { Input, Output };

struct AudioDeviceInfo {
  std::string name;
  std::optional<std::string> description;
  uint64_t index = 0;
  AudioDeviceKind kind = AudioDeviceKind::Output;

  // {"description" (only when known), "index", "kind": "Input" or "Output", "name"}.
  nlohmann::json to_json() const {
    nlohmann::json out = {
        {"index", index}, {"kind", kind == AudioDeviceKind::Input ? "Input" : "Output"}, {"name", name}};
    if (description) out["description"] = *description;
    return out;
  }
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // "Default Output" first, then the outputs, then the inputs. Asked for while the first
  // connection to the sound server is under way, waits for that attempt's lists (a bounded time),
  // so it is for callers on a thread of their own.
  virtual std::vector<AudioDeviceInfo> list_devices() const = 0;
  // The same list as known now, never waiting.
  virtual std::vector<AudioDeviceInfo> known_devices() const = 0;
  // Calls `listed` once list_devices would not wait any more: at once on the caller when it would
  // not now, else later on a thread of the capture's. Never waits: for callers that must not hold
  // a thread meanwhile.
  virtual void when_listed(std::function<void()> listed) const = 0;
  // Starts the capture when needed and counts one more user of it, also while it cannot start yet.
  virtual common::Status ensure_capture(uint64_t device_index) = 0;
  // One user less; the capture stops with the last.
  virtual void release_capture(uint64_t device_index) = 0;
  // Starts the capture when it is not current, without counting a user; why it does not run yet
  // otherwise. Never waits for a sound server.
  virtual common::Status build_stream(uint64_t device_index) = 0;
  // A capture of the index runs and, for the default output, still follows the current default.
  virtual bool is_capture_current(uint64_t device_index) const = 0;
  // The latest samples, oldest first; positions never written read as 0.
  virtual void read_latest_samples(uint64_t device_index, std::span<float> out) const = 0;
  virtual std::optional<uint32_t> sample_rate(uint64_t device_index) const = 0;
};

}  // namespace resource::audio
