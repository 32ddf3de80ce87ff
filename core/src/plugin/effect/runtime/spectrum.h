#pragma once
// The audio spectrum an effect reads with audio.capture: 256 bins from 0 to 1 over 20 Hz to 20 kHz,
// rising at once to a louder level and falling to 80 % per call while the sound is quieter.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/failure_throttle.h"

namespace resource::audio {
class AudioCapture;
}

namespace plugin::effect::runtime {

inline constexpr size_t kSpectrumBins = 256;

// The 256-point real transform, with its scratch memory; one per audio state, since a plan may not
// be shared between threads.
class RealFft {
 public:
  RealFft();
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  // Magnitudes of the frequency points 0 .. 128 of the samples.
  void magnitudes(const std::array<float, kSpectrumBins>& samples, std::array<float, kSpectrumBins / 2 + 1>& out);

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
};

// One effect instance's analysis state. Callers hold `mutex` around every use.
struct EffectAudioState {
  std::mutex mutex;
  std::optional<uint64_t> device_index;
  std::array<float, kSpectrumBins> bins{};
  std::array<float, kSpectrumBins> band_weights{};
  std::array<float, kSpectrumBins> smoothed{};
  std::array<float, kSpectrumBins> samples{};
  float gain = 100.0f;
  float decay = 80.0f;
  float smoothing = 1.0f;
  RealFft fft;
  // A capture that cannot start fails on every call: logged once per cause, then every 10 s with
  // a count (the effect runtime gives it the effect's clock).
  common::FailureThrottle failures{std::chrono::seconds(10), 32};

  // Bins, smoothed bins and samples back to zero (a new device).
  void reset_levels();
};

// A new state with its initial values: band weight i = 0.04 + i / 512.
std::unique_ptr<EffectAudioState> default_band_weights();

// One analysis step on the locked state for device `device_index` with groups of `group_width`
// (1 to 256) bins. Nothing when the capture cannot be kept running (logged, throttled by
// `state.failures`); else the amplitude,
// and `state.smoothed` holds the bins the script receives.
std::optional<float> effect_audio_spectrum(EffectAudioState& state, resource::audio::AudioCapture& capture,
                                           std::string_view effect_id, uint64_t device_index, uint32_t group_width);

}  // namespace plugin::effect::runtime
