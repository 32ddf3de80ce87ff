// Per-frame costs of what effects compute besides their scripts.

#include <benchmark/benchmark.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "plugin/effect/runtime/spectrum.h"
#include "support/fake_audio_capture.h"

namespace {

using plugin::effect::runtime::default_band_weights;
using plugin::effect::runtime::effect_audio_spectrum;

// One audio.capture call: read 256 samples, transform, band levels, groups, smoothing.
void BM_SpectrumStep(benchmark::State& bench) {
  test_support::FakeAudioCapture capture;
  std::vector<float> samples(256);
  for (size_t n = 0; n < samples.size(); ++n) samples[n] = 0.02f * std::sin(0.3f * static_cast<float>(n));
  capture.set_samples(samples);
  auto state = default_band_weights();
  auto width = static_cast<uint32_t>(bench.range(0));
  for (auto _ : bench) {
    std::lock_guard lock(state->mutex);
    benchmark::DoNotOptimize(effect_audio_spectrum(*state, capture, "bench", 0, width));
  }
}
BENCHMARK(BM_SpectrumStep)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
