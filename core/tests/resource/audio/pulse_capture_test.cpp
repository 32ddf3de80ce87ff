#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/thread_name.h"
#include "plugin/effect/runtime/spectrum.h"
#include "resource/audio/manager.h"
#include "support/capture_log.h"
#include "support/capture_servers.h"
#include "support/eventually.h"
#include "support/hang_guard.h"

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

// Whether the index's capture runs, asking for it as the analysis does on every frame.
bool runs(PulseAudioCapture& capture, uint64_t index) {
  (void)capture.build_stream(index);
  return capture.is_capture_current(index);
}

// The kernel's name of the calling thread.
std::string own_thread_name() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

size_t threads_named(const std::string& wanted) {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == wanted) ++count;
  }
  return count;
}

// Runs `call` on a thread of its own; whether it returned within the hang guard.
template <class Call>
bool returns(Call&& call) {
  auto done = std::async(std::launch::async, std::forward<Call>(call));
  return done.wait_for(test_support::kHangGuard) == std::future_status::ready;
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
  void SetUp() override { REQUIRE_STARTED(pulse_.not_started()); }
  // Device index of the sink "test": after the one input "mic".
  static constexpr uint64_t kTestSink = 1;
  static constexpr uint64_t kMic = 0;

  test_support::PulseServer pulse_;
};

TEST_F(PulseCaptureTest, ListsDefaultThenOutputsThenInputs) {
  PulseAudioCapture capture(pulse_.server());
  // Taken off the caller's thread: until then only the default output is known.
  ASSERT_TRUE(eventually([&] { return capture.list_devices().size() == 3; }));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : capture.list_devices()) list.push_back(d.to_json());
  EXPECT_EQ(list.dump(), R"([{"index":4294967295,"kind":"Output","name":"Default Output"},)"
                         R"({"index":1,"kind":"Output","name":"Null Output"},)"
                         R"({"index":0,"kind":"Input","name":"Null Input"}])");
}

// A page opened as Core starts asks at once, while the server is still being connected to: the
// answer already has the server's devices.
TEST_F(PulseCaptureTest, TheFirstListAskedForRightAfterStartHasTheServersDevices) {
  PulseAudioCapture capture(pulse_.server());
  EXPECT_EQ(capture.list_devices().size(), 3u);
}

TEST_F(PulseCaptureTest, ATonePlayedIntoTheSinkReachesItsMonitorRingAndPeaksAtItsBin) {
  PulseAudioCapture capture(pulse_.server());
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  ASSERT_TRUE(eventually([&] { return runs(capture, kTestSink); }));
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
  ASSERT_TRUE(eventually([&] { return runs(capture, kMic); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peak(capture, kMic), 0.0f);
}

TEST_F(PulseCaptureTest, CaptureRunsFromTheFirstAttachToTheLastRelease) {
  PulseAudioCapture capture(pulse_.server());
  capture.release_capture(kTestSink);  // never attached: nothing happens
  EXPECT_FALSE(capture.is_capture_current(kTestSink));
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  EXPECT_EQ(capture.attach_count(kTestSink), 2u);
  ASSERT_TRUE(eventually([&] { return runs(capture, kTestSink); }));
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
  ASSERT_TRUE(eventually([&] { return runs(capture, kTestSink); }));
  for (int i = 0; i < kThreads - 1; ++i) capture.release_capture(kTestSink);
  EXPECT_TRUE(capture.is_capture_current(kTestSink));
  capture.release_capture(kTestSink);
  EXPECT_FALSE(capture.is_capture_current(kTestSink));
}

TEST_F(PulseCaptureTest, TheDefaultOutputFollowsTheServersDefaultSinkKeepingItsAttaches) {
  ASSERT_EQ(pulse_.pactl({"load-module", "module-null-sink", "sink_name=other"}), 0);
  ASSERT_EQ(pulse_.pactl({"set-default-sink", "test"}), 0);
  PulseAudioCapture capture(pulse_.server());
  ASSERT_TRUE(eventually([&] { return capture.default_output() == "test"; }));
  ASSERT_TRUE(capture.ensure_capture(kDefaultOutputIndex).ok());
  ASSERT_TRUE(eventually([&] { return runs(capture, kDefaultOutputIndex); }));
  EXPECT_EQ(capture.capture_identifier(kDefaultOutputIndex), "test");

  ASSERT_EQ(pulse_.pactl({"set-default-sink", "other"}), 0);
  ASSERT_TRUE(eventually([&] { return !capture.is_capture_current(kDefaultOutputIndex); }));
  ASSERT_TRUE(eventually([&] { return runs(capture, kDefaultOutputIndex); }));
  EXPECT_EQ(capture.capture_identifier(kDefaultOutputIndex), "other");
  EXPECT_EQ(capture.attach_count(kDefaultOutputIndex), 1u);
  pulse_.play_tone("other", 1000.0, 4.0);
  EXPECT_TRUE(eventually([&] { return peak(capture, kDefaultOutputIndex) > 0.2f; }));
}

TEST_F(PulseCaptureTest, AFailedStreamReadsSilenceInsteadOfItsLastSound) {
  auto& log = test_support::capture_log();
  PulseAudioCapture capture(pulse_.server());
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  ASSERT_TRUE(eventually([&] { return runs(capture, kTestSink); }));
  pulse_.play_tone("test", 1000.0, 10.0);
  ASSERT_TRUE(eventually([&] { return peak(capture, kTestSink) > 0.2f; }));
  log.take();
  // The sink goes away: its monitor stream fails rather than move to another source.
  ASSERT_EQ(pulse_.pactl({"unload-module", "module-null-sink"}), 0);
  EXPECT_TRUE(eventually([&] { return peak(capture, kTestSink) == 0.0f; }));
  // The capture is to be made again, for the effect it still has.
  EXPECT_TRUE(eventually([&] { return !capture.is_capture_current(kTestSink); }));
  EXPECT_EQ(capture.attach_count(kTestSink), 1u);
}

TEST_F(PulseCaptureTest, AServerThatStartsAfterTheCaptureIsHeardOnceItIsUp) {
  auto& log = test_support::capture_log();
  pulse_.stop();
  log.take();
  PulseAudioCapture capture(pulse_.server());
  EXPECT_FALSE(lists(capture, "Null Output"));
  // Two effects chosen while there is no server are both counted, so one's release keeps the
  // capture of the other; the analysis keeps trying.
  EXPECT_TRUE(capture.ensure_capture(kDefaultOutputIndex).ok());
  EXPECT_TRUE(capture.ensure_capture(kDefaultOutputIndex).ok());
  capture.release_capture(kDefaultOutputIndex);
  EXPECT_EQ(capture.attach_count(kDefaultOutputIndex), 1u);
  auto state = plugin::effect::runtime::default_band_weights();
  // Once a try has found no server, that is the reason given.
  ASSERT_TRUE(eventually([&] {
    auto away = capture.build_stream(kDefaultOutputIndex);
    return !heard(capture, *state, kDefaultOutputIndex) && !away && away.error() == "Sound server unavailable";
  }));
  EXPECT_EQ(log.count("[audio] Sound server unavailable"), 1u);

  ASSERT_TRUE(pulse_.restart());
  pulse_.play_tone("test", 1000.0, 30.0);
  EXPECT_TRUE(eventually([&] { return heard(capture, *state, kDefaultOutputIndex); }));
  EXPECT_TRUE(lists(capture, "Null Output"));
  EXPECT_TRUE(lists(capture, "Null Input"));
  EXPECT_EQ(capture.attach_count(kDefaultOutputIndex), 1u);
  EXPECT_EQ(log.count("[audio] Sound server unavailable"), 1u);
  EXPECT_EQ(log.count("[audio] Sound server available again"), 1u);
}

TEST_F(PulseCaptureTest, CapturesAreRebuiltWhenTheServerComesBackAfterARestart) {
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
  // The analysis keeps asking, and the outage that began with the loss is said once.
  EXPECT_TRUE(eventually([&] {
    heard(capture, *state, kTestSink);
    return log.count("[audio] Sound server unavailable") == 1;
  }));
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
  EXPECT_EQ(log.count("[audio] Sound server unavailable"), 1u);
  EXPECT_EQ(log.count("[audio] Sound server available again"), 1u);
}

// The server restarted with other devices: every index keeps the device it named, found again by
// its name; one the new server lacks gives nothing until it comes back; none is listed anew.
TEST_F(PulseCaptureTest, EveryIndexKeepsItsDeviceAcrossARestartWithOtherDevices) {
  struct Case {
    std::string name;
    std::vector<std::string> modules;  // of the restarted server, in load order
    bool mic_back;                     // whether the new server has "mic"
  };
  const std::vector<Case> cases = {
      {"a new source listed before them",
       {"module-sine-source source_name=sine", "module-null-sink sink_name=test", "module-null-source source_name=mic"},
       true},
      {"the microphone gone", {"module-null-sink sink_name=test"}, false},
  };
  auto& log = test_support::capture_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PulseAudioCapture capture(pulse_.server());
    for (uint64_t index : {kMic, kTestSink}) {
      ASSERT_TRUE(capture.ensure_capture(index).ok());
      ASSERT_TRUE(eventually([&] { return runs(capture, index); }));
    }
    auto listed = [&] {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& d : capture.list_devices()) list.push_back(d.to_json());
      return list.dump();
    };
    const std::string before = listed();
    log.take();

    pulse_.stop();
    ASSERT_TRUE(pulse_.restart(c.modules));
    ASSERT_TRUE(eventually([&] { return runs(capture, kTestSink); }));
    EXPECT_EQ(capture.capture_identifier(kTestSink), "test");
    if (c.mic_back) {
      ASSERT_TRUE(eventually([&] { return runs(capture, kMic); }));
      EXPECT_EQ(capture.capture_identifier(kMic), "mic");
    } else {
      // Nothing is recorded in its place; one line names it, however often it is asked for.
      ASSERT_TRUE(eventually([&] { return !runs(capture, kMic) && log.count("[audio] Audio device missing") == 1; }));
      auto missing = capture.build_stream(kMic);
      ASSERT_FALSE(missing);
      EXPECT_NE(missing.error().find("mic"), std::string::npos) << missing.error();
      EXPECT_EQ(capture.attach_count(kMic), 1u);
      ASSERT_EQ(pulse_.pactl({"load-module", "module-null-source", "source_name=mic"}), 0);
      ASSERT_TRUE(eventually([&] { return runs(capture, kMic); }));
      EXPECT_EQ(capture.capture_identifier(kMic), "mic");
      EXPECT_EQ(log.count("[audio] Audio device missing"), 1u);
    }
    EXPECT_EQ(listed(), before);
    capture.shutdown();
    pulse_.stop();
    ASSERT_TRUE(pulse_.restart());
  }
}

// A sink or source that leaves a running server and comes back under its name.
struct DeviceAway {
  std::string name;
  uint64_t index;        // what the effect records
  std::string device;    // the sink or source that goes
  std::string module;    // the module that makes it
  std::string argument;  // its name, as the module takes it
  bool tone;             // the sound is a tone played into the sink "test"
};

void PrintTo(const DeviceAway& c, std::ostream* out) { *out << c.name; }

class DeviceAwayTest : public PulseCaptureTest, public ::testing::WithParamInterface<DeviceAway> {};

// While the device is away the effect gets nothing (nil), not silence, and one line names the
// device; once it is back it is heard again, the server running throughout.
TEST_P(DeviceAwayTest, GivesNothingWhileAwayAndIsHeardAgainOnceBack) {
  const DeviceAway& c = GetParam();
  auto& log = test_support::capture_log();
  // A microphone that hears a tone of its own.
  ASSERT_EQ(pulse_.pactl({"unload-module", "module-null-source"}), 0);
  ASSERT_EQ(pulse_.pactl({"load-module", "module-sine-source", "source_name=mic"}), 0);
  PulseAudioCapture capture(pulse_.server());
  auto state = plugin::effect::runtime::default_band_weights();
  auto sound = [&] {
    if (c.tone) pulse_.play_tone("test", 1000.0, 30.0);
  };
  auto analysed = [&] {
    state->reset_levels();
    return plugin::effect::runtime::effect_audio_spectrum(*state, capture, "test.effect", c.index, 1);
  };
  ASSERT_TRUE(capture.ensure_capture(c.index).ok());
  sound();
  ASSERT_TRUE(eventually([&] { return heard(capture, *state, c.index); }));
  log.take();

  ASSERT_EQ(pulse_.pactl({"unload-module", c.module}), 0);
  ASSERT_TRUE(eventually([&] { return !analysed() && log.count("[audio] Audio device missing") == 1; }));
  for (int frame = 0; frame < 10; ++frame) EXPECT_FALSE(analysed());

  ASSERT_EQ(pulse_.pactl({"load-module", c.module, c.argument}), 0);
  sound();
  EXPECT_TRUE(eventually([&] { return heard(capture, *state, c.index); }));
  EXPECT_EQ(capture.attach_count(c.index), 1u);
  size_t missing = 0;
  for (const auto& entry : log.take_entries()) {
    if (entry.message == "[audio] Audio device missing") {
      ++missing;
      EXPECT_EQ(entry.level, logger::Level::Warn);
      EXPECT_EQ(entry.fields.at("device"), c.device);
    }
    // Nothing failed: the device went, and came back.
    EXPECT_NE(entry.level, logger::Level::Error) << entry.message;
  }
  EXPECT_EQ(missing, 1u);
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceAwayTest,
                         ::testing::Values(DeviceAway{"microphone", 0, "mic", "module-sine-source", "source_name=mic",
                                                      false},
                                           DeviceAway{"sink", 1, "test", "module-null-sink", "sink_name=test", true},
                                           DeviceAway{"defaultoutput", kDefaultOutputIndex, "test", "module-null-sink",
                                                      "sink_name=test", true}),
                         [](const auto& info) { return info.param.name; });

// A server that accepts but never answers: callers get what is known at once (the device list
// within one wait's bound), and shutdown ends the attempt that waits on it.
TEST_F(PulseCaptureTest, AServerThatNeverAnswersHoldsUpNoCallerNorShutdown) {
  auto& log = test_support::capture_log();
  log.take();
  pulse_.freeze();
  // An attempt bound far beyond the test: whatever returns did not wait for the attempt to end.
  PulseAudioCapture capture(pulse_.server(), std::chrono::minutes(10));
  EXPECT_TRUE(returns([&] { EXPECT_TRUE(capture.ensure_capture(kTestSink).ok()); }));
  EXPECT_TRUE(returns([&] {
    for (int frame = 0; frame < 10; ++frame) EXPECT_FALSE(runs(capture, kTestSink));
  }));
  EXPECT_TRUE(returns([&] { EXPECT_EQ(capture.list_devices().size(), 1u); }));
  EXPECT_EQ(log.count("[audio] Sound server unavailable"), 0u);
  EXPECT_TRUE(returns([&] { capture.shutdown(); }));
  pulse_.thaw();
}

// A caller that holds no thread for the first lists is called back once they are there, and may
// read them then.
TEST_F(PulseCaptureTest, ACallerWithoutAThreadIsCalledBackWithTheFirstLists) {
  PulseAudioCapture capture(pulse_.server());
  std::promise<size_t> listed;
  capture.when_listed([&] { listed.set_value(capture.known_devices().size()); });
  auto devices = listed.get_future();
  ASSERT_EQ(devices.wait_for(test_support::kHangGuard), std::future_status::ready);
  EXPECT_EQ(devices.get(), 3u);
}

// On a server that never answers, such a caller is called back by the shutdown, and what is known
// is read without waiting meanwhile; once capture stopped, it is called back at once.
TEST_F(PulseCaptureTest, ACallerWithoutAThreadIsCalledBackByTheShutdown) {
  pulse_.freeze();
  // An attempt bound far beyond the test: only the shutdown ends it.
  PulseAudioCapture capture(pulse_.server(), std::chrono::minutes(10));
  std::promise<void> listed;
  capture.when_listed([&] { listed.set_value(); });
  auto called = listed.get_future();
  EXPECT_TRUE(returns([&] { EXPECT_EQ(capture.known_devices().size(), 1u); }));
  EXPECT_EQ(called.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(returns([&] { capture.shutdown(); }));
  EXPECT_EQ(called.wait_for(0s), std::future_status::ready);
  bool at_once = false;
  capture.when_listed([&] { at_once = true; });
  EXPECT_TRUE(at_once);
  pulse_.thaw();
}

// The attempt has a bound of its own; once the server answers again, the capture runs.
TEST_F(PulseCaptureTest, AnAttemptOnAServerThatNeverAnswersEndsAfterItsBound) {
  auto& log = test_support::capture_log();
  log.take();
  pulse_.freeze();
  PulseAudioCapture capture(pulse_.server(), std::chrono::milliseconds(200));
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  ASSERT_TRUE(eventually([&] {
    auto built = capture.build_stream(kTestSink);
    return !built && built.error() == "Sound server unavailable";
  }));
  pulse_.thaw();
  EXPECT_TRUE(eventually([&] { return runs(capture, kTestSink); }));
  EXPECT_EQ(log.count("[audio] Sound server unavailable"), 1u);
  EXPECT_EQ(log.count("[audio] Sound server available again"), 1u);
}

// Connections are made on a thread of the capture's own, which names itself: callers keep their
// names, also across a reconnect.
TEST_F(PulseCaptureTest, CallersKeepTheirThreadNames) {
  PulseAudioCapture capture(pulse_.server());
  auto frames = [&] {
    common::set_thread_name("frames-test");
    bool ran = eventually([&] { return runs(capture, kTestSink); });
    return ran && own_thread_name() == "frames-test";
  };
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  EXPECT_TRUE(std::async(std::launch::async, frames).get());
  pulse_.stop();
  ASSERT_TRUE(pulse_.restart());
  EXPECT_TRUE(std::async(std::launch::async, frames).get());
  EXPECT_TRUE(eventually([] { return threads_named("audio-capture") == 1; }));
}

// A capture stopped with Core is no failure of the effects that still ask for it.
TEST_F(PulseCaptureTest, ACaptureStoppedWithCoreLogsNoFailure) {
  auto& log = test_support::capture_log();
  PulseAudioCapture capture(pulse_.server());
  auto state = plugin::effect::runtime::default_band_weights();
  ASSERT_TRUE(capture.ensure_capture(kTestSink).ok());
  ASSERT_TRUE(eventually([&] { return runs(capture, kTestSink); }));
  log.take();
  capture.shutdown();
  EXPECT_FALSE(heard(capture, *state, kTestSink));
  EXPECT_EQ(log.count("[plugins] Failed to ensure audio capture"), 0u);
}

TEST(PulseCaptureWithoutServer, ListsOnlyTheDefaultOutputAndWarnsOnce) {
  auto& log = test_support::capture_log();
  log.take();
  test_support::TempDir dir;
  PulseAudioCapture capture("unix:" + (dir / "none").string());
  auto devices = capture.list_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].to_json().dump(), R"({"index":4294967295,"kind":"Output","name":"Default Output"})");
  // Attaches are counted for when a server comes; meanwhile the cause is the server, not a device.
  EXPECT_TRUE(capture.ensure_capture(kDefaultOutputIndex).ok());
  EXPECT_TRUE(capture.ensure_capture(0).ok());
  for (uint64_t index : {kDefaultOutputIndex, uint64_t{0}}) {
    EXPECT_TRUE(eventually([&] {
      auto built = capture.build_stream(index);
      return !built && built.error() == "Sound server unavailable";
    })) << index;
  }
  capture.list_devices();
  EXPECT_EQ(log.count("[audio] Sound server unavailable"), 1u);
}

}  // namespace
}  // namespace resource::audio
