#include "plugin/effect/runtime/spectrum.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <source_location>
#include <vector>

#include "logger/log.h"
#include "resource/audio/capture.h"

namespace plugin::effect::runtime {
namespace {

constexpr std::string_view kLogTarget = "core_lib::plugin::effect::runtime";
constexpr float kDefaultSampleRate = 44100.0f;
constexpr float kLowestHz = 20.0f;
constexpr float kHighestHz = 20000.0f;
constexpr size_t kBands = kSpectrumBins / 4;

// The first kept point of a band: the bands split the kept points evenly, in order.
size_t band_start(size_t band, float scale) {
  return static_cast<size_t>(std::max(0.0f, std::floor(static_cast<float>(band) * scale)));
}

// Levels of the 64 bands from the kept frequency points; every bin keeps the louder of its
// decayed value and its band's level. A band takes the loudest of all the points it spans (at
// least its first), so a tone between two bands' first points still lights its band.
void apply_bands(EffectAudioState& state, const float* points, size_t count) {
  float scale = static_cast<float>(std::max<size_t>(count, 1)) * 0.015625f;
  for (size_t band = 0; band < kBands; ++band) {
    const size_t first = band_start(band, scale);
    const size_t end = std::min(count, std::max(first + 1, band_start(band + 1, scale)));
    float peak = 0.0f;
    for (size_t i = first; i < end; ++i) peak = std::max(peak, points[i]);
    float a = 4.0f * peak;
    a *= state.band_weights[4 * band];
    float y = a > 0.0f ? 0.9f * a + 0.5f * std::log10(1.1f * a) : 0.0f;
    y = std::clamp(y, 0.0f, 1.0f);
    for (size_t bin = 4 * band; bin < 4 * band + 4; ++bin) state.bins[bin] = std::max(state.bins[bin], y);
  }
}

void average_groups(std::array<float, kSpectrumBins>& bins, size_t width) {
  float first = 0, last = 0;
  for (size_t l = 0; l < width; ++l) {
    first += bins[l];
    last += bins[kSpectrumBins - 1 - l];
  }
  auto w = static_cast<float>(width);
  for (size_t l = 0; l < width; ++l) {
    bins[l] = first / w;
    bins[kSpectrumBins - 1 - l] = last / w;
  }
  for (size_t start = 0; start + width < kSpectrumBins; start += width) {
    float sum = 0;
    size_t end = std::min(start + width, kSpectrumBins);
    for (size_t bin = start; bin < end; ++bin) sum += bins[bin];
    for (size_t bin = start; bin < end; ++bin) bins[bin] = sum / w;
  }
}

}  // namespace

struct RealFft::Plan {
  kiss_fftr_cfg cfg = nullptr;
  std::array<kiss_fft_cpx, kSpectrumBins / 2 + 1> out{};
};

RealFft::RealFft() : plan_(std::make_unique<Plan>()) {
  plan_->cfg = kiss_fftr_alloc(static_cast<int>(kSpectrumBins), 0, nullptr, nullptr);
}

RealFft::~RealFft() { kiss_fftr_free(plan_->cfg); }

void RealFft::magnitudes(const std::array<float, kSpectrumBins>& samples,
                         std::array<float, kSpectrumBins / 2 + 1>& out) {
  kiss_fftr(plan_->cfg, samples.data(), plan_->out.data());
  for (size_t k = 0; k < out.size(); ++k) out[k] = std::hypot(plan_->out[k].r, plan_->out[k].i);
}

void EffectAudioState::reset_levels() {
  bins.fill(0.0f);
  smoothed.fill(0.0f);
  samples.fill(0.0f);
}

std::unique_ptr<EffectAudioState> default_band_weights() {
  auto state = std::make_unique<EffectAudioState>();
  for (size_t i = 0; i < kSpectrumBins; ++i) state->band_weights[i] = 0.04f + static_cast<float>(i) / 512.0f;
  return state;
}

std::optional<float> effect_audio_spectrum(EffectAudioState& state, resource::audio::AudioCapture& capture,
                                           std::string_view effect_id, uint64_t device_index, uint32_t group_width) {
  if (!capture.is_capture_current(device_index)) {
    if (auto built = capture.build_stream(device_index); !built) {
      if (resource::audio::is_quiet_capture_error(built.error())) return std::nullopt;
      if (auto repeats = state.failures.admit(built.error())) {
        std::vector<logger::Field> fields{
            {"plugin", effect_id}, {"device_index", device_index}, {"err", built.error()}};
        if (*repeats > 0) fields.emplace_back("repeats", *repeats);
        logger::log(logger::Level::Error, kLogTarget, "[plugins] Failed to ensure audio capture", fields,
                    std::source_location::current());
      }
      return std::nullopt;
    }
  }
  capture.read_latest_samples(device_index, state.samples);
  for (auto& sample : state.samples) sample *= state.gain;
  for (auto& bin : state.bins) bin *= state.decay / 100.0f;

  float rate =
      static_cast<float>(capture.sample_rate(device_index).value_or(static_cast<uint32_t>(kDefaultSampleRate)));
  bool transformable = rate / 2.0f >= kHighestHz && std::all_of(state.samples.begin(), state.samples.end(),
                                                                [](float s) { return std::isfinite(s); });
  if (transformable) {
    std::array<float, kSpectrumBins / 2 + 1> magnitudes{};
    state.fft.magnitudes(state.samples, magnitudes);
    std::array<float, kSpectrumBins / 2 + 1> kept{};
    size_t count = 0;
    for (size_t k = 0; k < magnitudes.size(); ++k) {
      float hz = static_cast<float>(k) * rate / static_cast<float>(kSpectrumBins);
      if (hz >= kLowestHz && hz <= kHighestHz) kept[count++] = magnitudes[k] / static_cast<float>(kSpectrumBins);
    }
    apply_bands(state, kept.data(), count);
  }

  size_t width = std::clamp<size_t>(group_width, 1, kSpectrumBins);
  if (width >= 2) average_groups(state.bins, width);
  for (size_t i = 0; i < kSpectrumBins; ++i) state.smoothed[i] += (state.bins[i] - state.smoothed[i]) * state.smoothing;
  float amplitude = 0;
  for (size_t i = 0; i < kSpectrumBins; i += width) amplitude += state.smoothed[i];
  return amplitude;
}

}  // namespace plugin::effect::runtime
