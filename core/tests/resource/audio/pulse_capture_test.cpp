#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "plugin/effect/runtime/spectrum.h"
#include "resource/audio/manager.h"
#include "support/capture_log.h"
#include "support/capture_servers.h"
#include "support/eventually.h"

namespace resource::audio {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;

// Whether an effect analysing `index` now hears sound: one analysis step as an effect makes it on
// every frame (rebuilding the capture when it is not current), on levels reset to zero so that
// only the latest samples count.
bool heard(PulseAudioCapture& capture, plugin::effect::runtime::EffectAudioState& state, uint64_t index) {
  state.reset_levels();
  auto amplitude = plugin::effect::runtime::effect_audio_spectrum(state, capture, "test.effect", index, 1);
  return amplitude && *amplitude > 0.0f;
}

bool lists(const PulseAudioCapture& capture, const std::string& name) {
  auto devices = capture.list_devices();
  return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.name == name; });
}

float peak(const PulseAudioCapture& capture, uint64_t index) {
  std::array<float, 256> samples{};
  capture.read_latest_samples(index, samples);
  float out = 0.0f;
  for (float s : samples) out = std::max(out, std::abs(s));
  return out;
}

class PulseCaptureTest : public ::testing::Test {
 protected:
  bool skip() {
    if (!pulse_.server().empty()) return false;
    if (pulse_.skip_reason() != "pulseaudio or pactl is not installed") ADD_FAILURE() << pulse_.skip_reason();
    return true;
  }
  // Device index of the sink "test": after the one input "mic".
  static constexpr uint64_t kTestSink = 1;
  static constexpr uint64_t kMic = 0;

  test_support::PulseServer pulse_;
};

TEST_F(PulseCaptureTest, ListsDefaultThenOutputsThenInputs) {
  if (skip()) GTEST_SKIP() << pulse_.skip_reason();
  PulseAudioCapture capture(pulse_.server());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : capture.list_devices()) list.push_back(d.to_json());
  EXPECT_EQ(list.dump(), R"([{"index":4294967295,"kind":"Output","name":"Default Output"},)"
                         R"({"index":1,"kind":"Output","name":"Null Output"},)"
                         R"({"index":0,"kind":"Input","name":"Null Input"}])");
}

TEST_F(PulseCaptureTest, ATonePlayedIntoTheSinkReachesItsMonitorRingAndPeaksAtItsBin) {
  if (skip()) GTEST_SKIP() << pulse_.skip_reason();
  PulseAudioCapture capture(pulse_.server());
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  EXPECT_EQ(capture.capture_identifier(kTestSink), "test");
  auto rate = capture.sample_rate(kTestSink);
  ASSERT_TRUE(rate);
  // Frequency point 20 of the 256-point transform.
  pulse_.play_tone("test", *rate * 20.0 / 256.0, 4.0);
  // The window is analysed once the tone fills it: a window the tone has only begun to enter is a
  // click, loud in every frequency point.
  std::array<float, 256> samples{};
  ASSERT_TRUE(eventually([&] {
    capture.read_latest_samples(kTestSink, samples);
    for (size_t quarter = 0; quarter < 4; ++quarter) {
      float loudest = 0.0f;
      for (size_t i = quarter * 64; i < (quarter + 1) * 64; ++i) loudest = std::max(loudest, std::abs(samples[i]));
      if (loudest <= 0.2f) return false;
    }
    return true;
  }));
  plugin::effect::runtime::RealFft fft;
  std::array<float, 129> magnitudes{};
  fft.magnitudes(samples, magnitudes);
  auto loudest = std::max_element(magnitudes.begin() + 1, magnitudes.end()) - magnitudes.begin();
  EXPECT_EQ(loudest, 20);
  // The microphone hears nothing of it.
  ASSERT_TRUE(capture.ensure_capture(kMic).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peak(capture, kMic), 0.0f);
}

TEST_F(PulseCaptureTest, CaptureRunsFromTheFirstAttachToTheLastRelease) {
  if (skip()) GTEST_SKIP() << pulse_.skip_reason();
  PulseAudioCapture capture(pulse_.server());
  capture.release_capture(kTestSink);  // never attached: nothing happens
  EXPECT_FALSE(capture.is_capture_current(kTestSink));
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  EXPECT_EQ(capture.attach_count(kTestSink), 2u);
  // Building an already current capture neither restarts it nor counts an attach.
  ASSERT_TRUE(capture.build_stream(kTestSink).ok());
  EXPECT_EQ(capture.attach_count(kTestSink), 2u);
  capture.release_capture(kTestSink);
  EXPECT_TRUE(capture.is_capture_current(kTestSink));
  EXPECT_EQ(capture.attach_count(kTestSink), 1u);
  capture.release_capture(kTestSink);
  EXPECT_FALSE(capture.is_capture_current(kTestSink));
  EXPECT_FALSE(capture.sample_rate(kTestSink));

  auto invalid = capture.ensure_capture(2);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid audio device index: 2");
}

TEST_F(PulseCaptureTest, AttachesRacingOnOneIndexAreAllCounted) {
  if (skip()) GTEST_SKIP() << pulse_.skip_reason();
  PulseAudioCapture capture(pulse_.server());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++started;
      while (started.load() < kThreads) std::this_thread::yield();
      EXPECT_TRUE(capture.ensure_capture(kTestSink).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.attach_count(kTestSink), uint64_t{kThreads});
  for (int i = 0; i < kThreads - 1; ++i) capture.release_capture(kTestSink);
  EXPECT_TRUE(capture.is_capture_current(kTestSink));
  capture.release_capture(kTestSink);
  EXPECT_FALSE(capture.is_capture_current(kTestSink));
}

TEST_F(PulseCaptureTest, TheDefaultOutputFollowsTheServersDefaultSinkKeepingItsAttaches) {
  if (skip()) GTEST_SKIP() << pulse_.skip_reason();
  ASSERT_EQ(pulse_.pactl({"load-module", "module-null-sink", "sink_name=other"}), 0);
  ASSERT_EQ(pulse_.pactl({"set-default-sink", "test"}), 0);
  PulseAudioCapture capture(pulse_.server());
  ASSERT_TRUE(eventually([&] { return capture.default_output() == "test"; }));
  ASSERT_TRUE(capture.ensure_capture(kDefaultOutputIndex).ok());
  EXPECT_EQ(capture.capture_identifier(kDefaultOutputIndex), "test");

  ASSERT_EQ(pulse_.pactl({"set-default-sink", "other"}), 0);
  ASSERT_TRUE(eventually([&] { return !capture.is_capture_current(kDefaultOutputIndex); }));
  ASSERT_TRUE(capture.build_stream(kDefaultOutputIndex).ok());
  EXPECT_TRUE(capture.is_capture_current(kDefaultOutputIndex));
  EXPECT_EQ(capture.capture_identifier(kDefaultOutputIndex), "other");
  EXPECT_EQ(capture.attach_count(kDefaultOutputIndex), 1u);
  pulse_.play_tone("other", 1000.0, 4.0);
  EXPECT_TRUE(eventually([&] { return peak(capture, kDefaultOutputIndex) > 0.2f; }));
}

TEST_F(PulseCaptureTest, AFailedStreamReadsSilenceInsteadOfItsLastSound) {
  if (skip()) GTEST_SKIP() << pulse_.skip_reason();
  auto& log = test_support::capture_log();
  PulseAudioCapture capture(pulse_.server());
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  pulse_.play_tone("test", 1000.0, 10.0);
  ASSERT_TRUE(eventually([&] { return peak(capture, kTestSink) > 0.2f; }));
  log.take();
  // The sink goes away: its monitor stream fails rather than move to another source.
  ASSERT_EQ(pulse_.pactl({"unload-module", "module-null-sink"}), 0);
  EXPECT_TRUE(eventually([&] { return peak(capture, kTestSink) == 0.0f; }));
  EXPECT_TRUE(eventually([&] { return log.count("[audio] Stream error") == 1; }));
  // The entry stays until its last release.
  EXPECT_TRUE(capture.is_capture_current(kTestSink));
}

TEST_F(PulseCaptureTest, AServerThatStartsAfterTheCaptureIsHeardOnceItIsUp) {
  if (skip()) GTEST_SKIP() << pulse_.skip_reason();
  auto& log = test_support::capture_log();
  pulse_.stop();
  log.take();
  PulseAudioCapture capture(pulse_.server());
  EXPECT_FALSE(lists(capture, "Null Output"));
  // The effect is chosen while there is no server: attaching fails, and the analysis keeps trying.
  EXPECT_FALSE(capture.ensure_capture(kDefaultOutputIndex));
  auto state = plugin::effect::runtime::default_band_weights();
  EXPECT_FALSE(heard(capture, *state, kDefaultOutputIndex));

  ASSERT_TRUE(pulse_.restart());
  pulse_.play_tone("test", 1000.0, 30.0);
  EXPECT_TRUE(eventually([&] { return heard(capture, *state, kDefaultOutputIndex); }));
  EXPECT_TRUE(lists(capture, "Null Output"));
  EXPECT_TRUE(lists(capture, "Null Input"));
  EXPECT_EQ(log.count("[audio] Sound server unavailable"), 1u);
  EXPECT_EQ(log.count("[audio] Sound server available again"), 1u);
}

TEST_F(PulseCaptureTest, CapturesAreRebuiltWhenTheServerComesBackAfterARestart) {
  if (skip()) GTEST_SKIP() << pulse_.skip_reason();
  auto& log = test_support::capture_log();
  PulseAudioCapture capture(pulse_.server());
  // The default output and a sink chosen by its index, each with one effect attached.
  const std::array<uint64_t, 2> indexes{kDefaultOutputIndex, kTestSink};
  auto state = plugin::effect::runtime::default_band_weights();
  for (uint64_t index : indexes) ASSERT_TRUE(capture.ensure_capture(index).ok());
  pulse_.play_tone("test", 1000.0, 30.0);
  for (uint64_t index : indexes) ASSERT_TRUE(eventually([&] { return heard(capture, *state, index); }));
  log.take();

  pulse_.stop();
  for (uint64_t index : indexes) {
    EXPECT_TRUE(eventually([&] { return !heard(capture, *state, index); }));
  }
  ASSERT_TRUE(pulse_.restart());
  pulse_.play_tone("test", 1000.0, 30.0);
  for (uint64_t index : indexes) {
    EXPECT_TRUE(eventually([&] { return heard(capture, *state, index); })) << index;
    EXPECT_EQ(capture.attach_count(index), 1u) << index;
  }
  EXPECT_TRUE(lists(capture, "Null Output"));
  // One line for the outage and one for the return, not one per stream or per try.
  EXPECT_EQ(log.count("[audio] Sound server connection lost"), 1u);
  EXPECT_EQ(log.count("[audio] Stream error"), 0u);
  EXPECT_EQ(log.count("[audio] Sound server unavailable"), 0u);
  EXPECT_EQ(log.count("[audio] Sound server available again"), 1u);
}

TEST(PulseCaptureWithoutServer, ListsOnlyTheDefaultOutputAndWarnsOnce) {
  auto& log = test_support::capture_log();
  log.take();
  test_support::TempDir dir;
  PulseAudioCapture capture("unix:" + (dir / "none").string());
  auto devices = capture.list_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].to_json().dump(), R"({"index":4294967295,"kind":"Output","name":"Default Output"})");
  auto started = capture.ensure_capture(kDefaultOutputIndex);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No default output device available");
  EXPECT_FALSE(capture.ensure_capture(0));
  capture.list_devices();
  EXPECT_EQ(log.count("[audio] Sound server unavailable"), 1u);
}

}  // namespace
}  // namespace resource::audio
