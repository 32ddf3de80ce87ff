#include "plugin/effect/runtime/spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "support/capture_log.h"
#include "support/fake_audio_capture.h"

namespace plugin::effect::runtime {
namespace {

constexpr uint64_t kDevice = 3;

// A sine that fits the 256-sample window exactly `cycles` times, so its energy stays in one point.
std::vector<float> sine(double cycles, float amplitude) {
  std::vector<float> out(kSpectrumBins);
  for (size_t n = 0; n < out.size(); ++n) {
    out[n] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles * static_cast<double>(n) / 256.0));
  }
  return out;
}

class SpectrumTest : public ::testing::Test {
 protected:
  std::optional<float> step(uint32_t width = 1) {
    std::lock_guard lock(state->mutex);
    return effect_audio_spectrum(*state, capture, "fx", kDevice, width);
  }

  test_support::FakeAudioCapture capture;
  std::unique_ptr<EffectAudioState> state = default_band_weights();
};

TEST_F(SpectrumTest, ACaptureThatCannotStartIsLoggedOncePerCauseThenEveryTenSeconds) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  state->failures = common::FailureThrottle(std::chrono::seconds(10), 32, [&] { return now; });
  auto& log = test_support::capture_log();
  log.take();
  const std::string kFailure = "[plugins] Failed to ensure audio capture";
  auto frames = [&](int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_FALSE(step().has_value());
      now += std::chrono::milliseconds(16);  // 60 frames a second
    }
  };

  capture.fail_starts("Connection refused");
  frames(600);  // 9.6 s
  EXPECT_EQ(log.count(kFailure), 1u);
  frames(30);  // past 10 s since the report: once more, with the count
  size_t reports = 0;
  for (const auto& entry : log.take_entries()) {
    if (entry.message != kFailure) continue;
    ++reports;
    if (reports == 2) {
      EXPECT_EQ(entry.fields.at("repeats"), "625") << "the calls since the first report";
    }
  }
  EXPECT_EQ(reports, 2u);

  capture.fail_starts("No such entity");  // another cause is reported at once
  frames(1);
  EXPECT_EQ(log.count(kFailure), 1u);
}

TEST_F(SpectrumTest, InitialStateHasTheDocumentedWeights) {
  EXPECT_FLOAT_EQ(state->band_weights[0], 0.04f);
  EXPECT_FLOAT_EQ(state->band_weights[16], 0.04f + 16.0f / 512.0f);
  EXPECT_FLOAT_EQ(state->gain, 100.0f);
  EXPECT_FLOAT_EQ(state->decay, 80.0f);
}

// 8 cycles in 256 samples at 44100 Hz is point 8, the one band 4 reads; an amplitude of 0.035088
// gives a band value a of 0.5 after gain and weight, so y = 0.45 + 0.5 log10(0.55) = 0.320.
TEST_F(SpectrumTest, OneToneLightsItsBandAndDecaysByAFifthPerCall) {
  capture.set_samples(sine(8, 0.035088f));
  auto amplitude = step();
  ASSERT_TRUE(amplitude.has_value());
  for (size_t i = 0; i < kSpectrumBins; ++i) {
    float expected = (i >= 16 && i <= 19) ? 0.320f : 0.0f;
    EXPECT_NEAR(state->smoothed[i], expected, 0.001f) << "bin " << i;
  }
  EXPECT_NEAR(*amplitude, 4 * 0.320f, 0.004f);

  capture.set_samples({});
  ASSERT_TRUE(step().has_value());
  EXPECT_NEAR(state->smoothed[17], 0.256f, 0.001f);
  EXPECT_NEAR(state->smoothed[15], 0.0f, 1e-6f);
}

TEST_F(SpectrumTest, GroupWidthFourSumsEveryFourthBin) {
  capture.set_samples(sine(8, 0.035088f));
  auto amplitude = step(4);
  ASSERT_TRUE(amplitude.has_value());
  EXPECT_NEAR(*amplitude, 0.320f, 0.001f);
  for (size_t i = 16; i < 20; ++i) EXPECT_NEAR(state->smoothed[i], 0.320f, 0.001f);
}

// The loudest bin after one step from a fresh state.
float loudest_bin(const EffectAudioState& state) {
  return *std::max_element(state.smoothed.begin(), state.smoothed.end());
}

// At 48 kHz the 106 kept points split into 64 bands of one or two points; a band must see all of
// its points, or tones on the skipped ones (3 kHz among them) hardly light anything.
TEST_F(SpectrumTest, AThreeKilohertzToneLightsItsBandLikeOneKilohertz) {
  capture.set_sample_rate(48000);
  auto level_of = [&](double hz) {
    state = default_band_weights();
    capture.set_samples(sine(hz * 256.0 / 48000.0, 0.05f));
    EXPECT_TRUE(step().has_value());
    return loudest_bin(*state);
  };
  const float one = level_of(1000);
  const float three = level_of(3000);
  EXPECT_GT(one, 0.3f);
  EXPECT_GE(three, one) << "the higher band weighs more";
}

TEST_F(SpectrumTest, EveryKeptPointLightsSomeBand) {
  for (uint32_t rate : {44100u, 48000u}) {
    capture.set_sample_rate(rate);
    for (int point = 1; point * static_cast<double>(rate) / 256.0 <= 20000.0; ++point) {
      state = default_band_weights();
      capture.set_samples(sine(point, 0.1f));
      ASSERT_TRUE(step().has_value());
      EXPECT_GT(loudest_bin(*state), 0.1f) << rate << " Hz, point " << point;
    }
  }
}

TEST_F(SpectrumTest, SampleRateTooLowForTheBandNeverLightsABin) {
  capture.set_sample_rate(32000);
  capture.set_samples(sine(8, 0.5f));
  auto amplitude = step();
  ASSERT_TRUE(amplitude.has_value());
  EXPECT_EQ(*amplitude, 0.0f);
  for (float bin : state->smoothed) EXPECT_EQ(bin, 0.0f);
}

TEST_F(SpectrumTest, NonFiniteSamplesOnlyDecay) {
  capture.set_samples(sine(8, 0.035088f));
  ASSERT_TRUE(step().has_value());
  auto noisy = sine(8, 0.5f);
  noisy[10] = std::nanf("");
  capture.set_samples(noisy);
  ASSERT_TRUE(step().has_value());
  EXPECT_NEAR(state->smoothed[16], 0.256f, 0.001f);
}

TEST_F(SpectrumTest, SilenceFromAFreshStateGivesZero) {
  auto amplitude = step();
  ASSERT_TRUE(amplitude.has_value());
  EXPECT_EQ(*amplitude, 0.0f);
}

TEST_F(SpectrumTest, CaptureThatCannotStartIsLoggedAndLeavesTheStateAlone) {
  auto& log = test_support::capture_log();
  log.take();
  capture.set_samples(sine(8, 0.035088f));
  capture.fail_starts("device gone");
  EXPECT_FALSE(step().has_value());
  EXPECT_EQ(log.count("[plugins] Failed to ensure audio capture"), 1u);
  for (float bin : state->bins) EXPECT_EQ(bin, 0.0f);
}

}  // namespace
}  // namespace plugin::effect::runtime
