// The frame loop of one device on a clock moved by hand: pacing, segment placement, previews,
// locks, expiry, failed writes and runtime creation failures.

#include "manager/runner/frame_loop.h"

#include <gtest/gtest.h>

#include "manager/layout/tree.h"
#include "manager/manager_fixture.h"
#include "plugin/effect/effect.h"
#include "runner_fixture.h"

namespace manager::runner {
namespace {

using namespace std::chrono_literals;
using resource::controller::ControllerOutput;
using runner_test::ControllerLog;
using runner_test::ManualClock;
using runner_test::ScriptedCatalog;

ControllerOutput linear(std::string id, uint64_t leds) {
  ControllerOutput output;
  output.id = std::move(id);
  output.name = output.id;
  output.output_type = SegmentType::Linear;
  output.leds_count = leds;
  output.capabilities = {true, 1, 300, std::nullopt};
  return output;
}

SegmentDefinition segment(std::string id, uint64_t leds) {
  return SegmentDefinition{std::move(id), "Segment", SegmentType::Linear, leds, std::nullopt, std::nullopt, {}};
}

std::vector<uint8_t> leds_of(uint8_t r, uint8_t g, uint8_t b, size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), {r, g, b});
  return out;
}

class FrameLoopTest : public ::testing::Test {
 public:
  FrameLoopTest() {
    manager_test::capture_log().take();
    red = catalog->add("red");  // the scripted default: pure red
    green = catalog->add("green");
    green->paint = [](plugin::effect::EffectTime, std::span<uint8_t> frame) {
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = i % 3 == 1 ? 255 : 0;
    };
  }

  // A loop over a device with these outputs; `setup` edits the tree before the loop starts.
  std::unique_ptr<DeviceFrameLoop> make_loop(std::vector<ControllerOutput> outputs,
                                             const std::function<void(DeviceScopeState&)>& setup = {}) {
    log->outputs = outputs;
    settings->state = DeviceScopeState::create(outputs, *catalog);
    if (setup) setup(settings->state);
    RunnerContext context{port, status, previews, settings, locks, controller, emitter, catalog, clock};
    return std::make_unique<DeviceFrameLoop>(std::move(context));
  }
  void select(DeviceScopeState& state, const ScopeTarget& target, const std::string& effect) {
    auto mode = layout::scope_settings_mut(state, target);
    ASSERT_TRUE(mode);
    ASSERT_TRUE(config::set_selected_effect(**mode, effect, clock->now(), *catalog));
  }
  // The records "[runner] Failed to create segment runtime" logged since the last take.
  static std::vector<test_support::CaptureLog::Entry> creation_reports() {
    std::vector<test_support::CaptureLog::Entry> out;
    for (auto& e : manager_test::capture_log().take_entries()) {
      if (e.message == "[runner] Failed to create segment runtime") out.push_back(std::move(e));
    }
    return out;
  }
  void edit(const std::function<void(DeviceScopeState&)>& change) {
    std::lock_guard lock(settings->mutex);
    change(settings->state);
  }
  // The next frame, 16 ms on.
  void next_frame(DeviceFrameLoop& loop) {
    clock->advance(16ms);
    ASSERT_TRUE(loop.run_frame());
  }
  resource::controller::Frame last_frame() {
    std::lock_guard lock(log->mutex);
    return log->frames.empty() ? resource::controller::Frame{} : log->frames.back();
  }

  std::string port = "COM1";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedCatalog> catalog = std::make_shared<ScriptedCatalog>();
  std::shared_ptr<runner_test::EffectScript> red;
  std::shared_ptr<runner_test::EffectScript> green;
  std::shared_ptr<ControllerLog> log = std::make_shared<ControllerLog>();
  std::shared_ptr<resource::controller::LockedController> controller =
      std::make_shared<resource::controller::LockedController>(
          std::make_unique<runner_test::ScriptedController>("COM1", log));
  std::shared_ptr<RunnerStatus> status = std::make_shared<RunnerStatus>();
  std::shared_ptr<EditPreviewStore> previews =
      std::make_shared<EditPreviewStore>([clock = clock] { return clock->now(); });
  std::shared_ptr<DeviceSettings> settings = std::make_shared<DeviceSettings>();
  std::shared_ptr<LedLockStore> locks = std::make_shared<LedLockStore>([](const DeviceScopeState& state) {
    std::vector<std::string> ids;
    for (const auto& output : state.outputs) ids.push_back(output.id);
    return ids;
  });
  std::shared_ptr<manager_test::RecordingEmitter> emitter = std::make_shared<manager_test::RecordingEmitter>();
};

TEST_F(FrameLoopTest, TheLedEventIsTheCompactSortedFormOfThePayload) {
  port = "COM\"7\\";
  catalog->add("mixed")->paint = [](plugin::effect::EffectTime, std::span<uint8_t> frame) {
    const uint8_t values[] = {255, 0, 9, 10, 100, 200};
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = values[i % std::size(values)];
  };
  auto loop = make_loop({linear("main", 2)}, [&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "mixed"); });
  ASSERT_TRUE(loop->run_frame());  // fades in from black
  clock->advance(200ms);
  emitter->take_encoded();
  ASSERT_TRUE(loop->run_frame());
  const nlohmann::json expected = {{"colors", {{{"b", 9}, {"g", 0}, {"r", 255}}, {{"b", 200}, {"g", 100}, {"r", 10}}}},
                                   {"port", "COM\"7\\"}};
  EXPECT_EQ(emitter->take_encoded(), std::vector<std::string>{common::json::dump_compact(expected)});
}

TEST_F(FrameLoopTest, FramesArePacedOnAbsoluteDeadlinesWithoutCatchUp) {
  // Started on a point of the frame grid every runner shares.
  clock->advance(kFramePeriod - clock->now().time_since_epoch() % kFramePeriod);
  auto loop = make_loop({linear("main", 3)}, [&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "red"); });
  int written = 0;
  log->on_update = [&] {
    if (++written == 3) clock->advance(40ms);  // one slow frame
  };
  int pauses = 0;
  clock->after_pause = [&] {
    if (++pauses == 6) status->running.store(false);
  };
  loop->run();
  EXPECT_EQ(written, 6);
  EXPECT_EQ(clock->yields, 1) << "the late frame is followed at once, after one yield";
  // The slow frame is followed at once, and that frame by the next a full period later: no two
  // quick frames catch up on the deadlines the slow one missed.
  const auto period = std::chrono::nanoseconds(16'666'000);
  EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::nanoseconds>{period, period, period, period, period}));
  EXPECT_FALSE(status->write_failed.load());
}

// A device slower than the frame rate (a serial port still sending the last frame at the next
// deadline) is waited for in the same pause as the deadline: one wake-up per frame, not two. An
// idle one is asked once a frame; a busy one again when the pause ends, unless it named the exact
// time it is done (only its own wire time, nothing queued that could stall).
TEST_F(FrameLoopTest, ControllerBusyPastTheDeadlineIsWaitedForInTheSamePause) {
  struct Case {
    std::chrono::nanoseconds busy;  // how long each frame keeps the port busy
    bool exact;
    std::chrono::nanoseconds pause;
    int queries;  // how often the backlog is asked: before the first frame and in each pause
  };
  for (const auto& c :
       {Case{20ms, false, 20ms, 8}, Case{10ms, false, kFramePeriod, 8}, Case{0ms, false, kFramePeriod, 5},
        Case{20ms, true, 20ms, 5}, Case{10ms, true, kFramePeriod, 5}}) {
    SCOPED_TRACE(testing::Message() << c.busy.count() << (c.exact ? " exact" : ""));
    clock = std::make_shared<ManualClock>();
    clock->advance(kFramePeriod - clock->now().time_since_epoch() % kFramePeriod);
    status = std::make_shared<RunnerStatus>();
    log->frames.clear();
    auto loop = make_loop({linear("main", 3)}, [&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "red"); });
    Instant busy_until = clock->now();
    int queries = 0;
    log->on_update = [&] { busy_until = clock->now() + c.busy; };
    log->backlog_exact = c.exact;
    log->backlog = [&] {
      ++queries;
      return std::max<std::chrono::nanoseconds>(busy_until - clock->now(), 0ns);
    };
    int pauses = 0;
    clock->after_pause = [&] {
      if (++pauses == 4) status->running.store(false);
    };
    loop->run();
    EXPECT_EQ(log->frame_count(), 4u);
    EXPECT_EQ(clock->yields, 0);
    EXPECT_EQ(clock->sleeps, std::vector<std::chrono::nanoseconds>(4, c.pause));
    EXPECT_EQ(queries, c.queries);
  }
}

// A device's backlog is an estimate: a port whose reader stalled is still busy when the time it
// named has passed. It is asked again then, and the next frame waits until it is done.
TEST_F(FrameLoopTest, ControllerStillBusyWhenItsBacklogPassedGetsNoFrame) {
  clock->advance(kFramePeriod - clock->now().time_since_epoch() % kFramePeriod);
  auto loop = make_loop({linear("main", 3)}, [&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "red"); });
  int stalled = 0;  // how many more times the port says it needs 5 ms
  int written_while_busy = 0;
  log->on_update = [&] {
    if (stalled > 0) ++written_while_busy;
    stalled = 2;
  };
  log->backlog = [&]() -> std::chrono::nanoseconds {
    if (stalled == 0) return 0ns;
    --stalled;
    return 5ms;
  };
  int pauses = 0;
  clock->after_pause = [&] {
    if (++pauses == 8) status->running.store(false);
  };
  loop->run();
  EXPECT_EQ(log->frame_count(), 4u);
  EXPECT_EQ(written_while_busy, 0);
  EXPECT_EQ(clock->yields, 0);
}

TEST_F(FrameLoopTest, StoppedRunnerRendersNothing) {
  auto loop = make_loop({linear("main", 3)});
  status->running.store(false);
  loop->run();
  EXPECT_EQ(log->frame_count(), 0u);
}

TEST_F(FrameLoopTest, OutputsWithoutLedsWriteAnEmptyFrameAndEvent) {
  auto loop = make_loop({linear("a", 0), linear("b", 0)});
  ASSERT_TRUE(loop->run_frame());
  EXPECT_TRUE(last_frame().empty());
  auto events = emitter->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "device-led-update");
  EXPECT_EQ(events[0].second, (nlohmann::json{{"colors", nlohmann::json::array()}, {"port", "COM1"}}));
  EXPECT_EQ(emitter->take_encoded(), std::vector<std::string>{R"({"colors":[],"port":"COM1"})"});
}

TEST_F(FrameLoopTest, SegmentsRenderAtTheirOffsetsAndAnUnselectedOneStaysBlack) {
  auto loop = make_loop({linear("main", 10), linear("side", 2)}, [&](DeviceScopeState& s) {
    auto* main = s.find_output("main");
    ASSERT_TRUE(layout::validate_segments(*main, {segment("a", 4), segment("z", 0), segment("b", 3), segment("c", 3)},
                                          *catalog));
    select(s, ScopeTarget::segment("main", "a"), "red");
    select(s, ScopeTarget::segment("main", "b"), "green");
  });
  ASSERT_TRUE(loop->run_frame());
  EXPECT_EQ(last_frame()[0].second, leds_of(0, 0, 0, 10)) << "every range fades in from black";
  clock->advance(200ms);
  ASSERT_TRUE(loop->run_frame());
  auto expected = leds_of(255, 0, 0, 4);
  for (auto part : {leds_of(0, 255, 0, 3), leds_of(0, 0, 0, 3)})
    expected.insert(expected.end(), part.begin(), part.end());
  const auto frame = last_frame();
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_EQ(frame[0], (std::pair<std::string, std::vector<uint8_t>>{"main", expected}));
  EXPECT_EQ(frame[1], (std::pair<std::string, std::vector<uint8_t>>{"side", leds_of(0, 0, 0, 2)}));
  EXPECT_EQ(loop->runtimes().size(), 2u);
  auto events = emitter->take();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[1].second["colors"].size(), 12u);
  EXPECT_EQ(events[1].second["colors"][4], (nlohmann::json{{"r", 0}, {"g", 255}, {"b", 0}}));
}

TEST_F(FrameLoopTest, BrightnessAndLocksApplyToTheWrittenFrame) {
  auto loop = make_loop({linear("main", 3)}, [&](DeviceScopeState& s) {
    select(s, ScopeTarget::device(), "red");
    s.brightness = 50;
  });
  const uint64_t locked[] = {1};
  locks->lock_leds("ext", "COM1", "main", locked, Color{1, 2, 3});
  clock->advance(1s);
  ASSERT_TRUE(loop->run_frame());
  clock->advance(200ms);
  ASSERT_TRUE(loop->run_frame());
  EXPECT_EQ(last_frame()[0].second, (std::vector<uint8_t>{128, 0, 0, 1, 2, 3, 128, 0, 0}));
}

TEST_F(FrameLoopTest, PreviewShowsOnlyItsColoursOnBlackWithoutLocks) {
  auto loop = make_loop({linear("main", 3)}, [&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "red"); });
  const uint64_t locked[] = {2};
  locks->lock_leds("ext", "COM1", "main", locked, Color{9, 9, 9});
  previews->begin("COM1", "main", "s1", 3, 8);
  ASSERT_TRUE(previews->update("COM1", "main", "s1", 2, {Color{1, 1, 1}, Color{2, 2, 2}, Color{3, 3, 3}}));
  ASSERT_TRUE(loop->run_frame());
  std::vector<uint8_t> expected(8 * 3, 0);
  for (int i = 0; i < 3; ++i) std::fill_n(expected.begin() + (2 + i) * 3, 3, static_cast<uint8_t>(i + 1));
  EXPECT_EQ(last_frame()[0].second, expected);
  EXPECT_TRUE(loop->runtimes().empty()) << "a previewed output renders no effect";
  EXPECT_EQ(emitter->take().back().second["colors"].size(), 8u);
}

TEST_F(FrameLoopTest, ExpiredPreviewIsRestoredAndWrittenBlackOnceWhenNothingElseRenders) {
  auto loop = make_loop({linear("main", 3)});
  previews->begin("COM1", "main", "s1", 3, 8);
  ASSERT_TRUE(previews->update("COM1", "main", "s1", 0, {Color{5, 5, 5}}));
  clock->advance(4900ms);
  ASSERT_TRUE(loop->run_frame());
  EXPECT_TRUE(log->led_counts.empty()) << "4.9 s idle is not expired";
  clock->advance(100ms);
  ASSERT_TRUE(loop->run_frame());
  EXPECT_EQ(log->led_counts, (std::vector<std::pair<std::string, uint64_t>>{{"main", 3}}));
  std::lock_guard lock(log->mutex);
  ASSERT_EQ(log->frames.size(), 3u);  // preview frame, black restore, this frame
  EXPECT_EQ(log->frames[1], (resource::controller::Frame{{"main", std::vector<uint8_t>(9, 0)}}));
}

TEST_F(FrameLoopTest, FailedWriteEndsTheLoopWithoutAnEvent) {
  auto loop = make_loop({linear("main", 3)}, [&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "red"); });
  log->fail_updates = "device unplugged";
  log->plugin_id = "controller.acme";
  loop->run();
  EXPECT_TRUE(status->write_failed.load());
  EXPECT_TRUE(status->running.load()) << "the loop ended by itself";
  EXPECT_TRUE(emitter->take().empty());
  std::vector<test_support::CaptureLog::Entry> failed;
  for (auto& e : manager_test::capture_log().take_entries()) {
    if (e.message == "[runner] Controller update failed") failed.push_back(std::move(e));
  }
  ASSERT_EQ(failed.size(), 1u);
  // A plugin's controller fails with the script's text: it counts against the plugin's share.
  EXPECT_EQ(failed[0].plugin, "controller.acme");
  EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(FrameLoopTest, RuntimeThatCannotBeCreatedIsReportedOncePerCause) {
  auto broken = catalog->add("broken");
  broken->refuse = "script failed";
  auto loop = make_loop({linear("main", 3)}, [&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "broken"); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop->run_frame());
  EXPECT_EQ(broken->attempts, 1) << "retried before its wait was over";
  auto reported = creation_reports();
  ASSERT_EQ(reported.size(), 1u);
  // The error is the effect's text: it counts against the effect's share of the log.
  EXPECT_EQ(reported[0].plugin, "broken");
  clock->advance(1s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop->run_frame());
  EXPECT_EQ(broken->attempts, 2);
  EXPECT_TRUE(creation_reports().empty()) << "the same cause reported again";
  broken->refuse = "another failure";
  clock->advance(2s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop->run_frame());
  EXPECT_EQ(creation_reports().size(), 1u);
  EXPECT_EQ(last_frame()[0].second, leds_of(0, 0, 0, 3));
}

TEST_F(FrameLoopTest, ALoadCutOffAtItsTimeLimitIsNotRetriedUntilTheEffectIsSelectedAgain) {
  auto stuck = catalog->add("stuck");
  stuck->refuse = std::string(plugin::effect::kLoadCutOffText) + "time limit exceeded";
  auto loop = make_loop({linear("main", 3)}, [&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "stuck"); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(loop->run_frame());
    clock->advance(1s);
  }
  EXPECT_EQ(stuck->attempts, 1) << "the same code is not loaded again";
  EXPECT_EQ(last_frame()[0].second, leds_of(0, 0, 0, 3));
  {
    std::lock_guard lock(settings->mutex);
    select(settings->state, ScopeTarget::device(), "stuck");
  }
  stuck->refuse.reset();
  ASSERT_TRUE(loop->run_frame());
  EXPECT_EQ(stuck->attempts, 2) << "selected again: loaded again";
  EXPECT_EQ(loop->runtimes().size(), 1u);
}

// An effect that holds what the next one needs to load (descriptors): leaving it releases it even
// though the next one cannot start yet, so the next one starts a frame later instead of never.
TEST_F(FrameLoopTest, LeavingAnEffectReleasesWhatTheNextOneNeeds) {
  auto loop = make_loop({linear("main", 3)}, [&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "red"); });
  ASSERT_TRUE(loop->run_frame());
  clock->advance(200ms);  // past the fade-in
  ASSERT_TRUE(loop->run_frame());
  ASSERT_EQ(red->alive.load(), 1);
  auto next = catalog->add("next");
  next->paint = [](plugin::effect::EffectTime, std::span<uint8_t> frame) {
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = i % 3 == 2 ? 255 : 0;
  };
  next->refuse_now = [held = red]() -> std::optional<std::string> {
    if (held->alive.load() > 0) return "Too many open files";
    return std::nullopt;
  };
  creation_reports();
  edit([&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "next"); });

  next_frame(*loop);
  EXPECT_EQ(red->alive.load(), 0) << "the effect left behind still holds its resources";
  EXPECT_EQ(last_frame()[0].second, leds_of(0, 0, 0, 3)) << "the range left its effect";
  for (int i = 0; i < 10; ++i) next_frame(*loop);  // the next one starts and fades in
  EXPECT_EQ(next->instances, 1);
  EXPECT_EQ(last_frame()[0].second, leds_of(0, 0, 255, 3));
  const auto reported = creation_reports();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].plugin, "next");
  EXPECT_EQ(reported[0].fields.at("err"), "Too many open files");
  EXPECT_EQ(reported[0].fields.at("port"), "COM1");
  EXPECT_EQ(reported[0].fields.at("segment_id"), "<output>");
}

// A segment whose next effect cannot start at all: its old effect goes at once, its sibling's
// stays; the failure is reported once. It is tried once more on the next frame, now that the old
// effect is gone, then as a creation failure is.
struct LeaveCase {
  const char* name;
  std::string refusal;
  int attempts_in_five_frames;
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class FrameLoopLeaveTest : public FrameLoopTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(FrameLoopLeaveTest, TheLeftEffectGoesWhateverTheNextOneDoes) {
  const auto& param = GetParam();
  auto loop = make_loop({linear("main", 4)}, [&](DeviceScopeState& s) {
    ASSERT_TRUE(layout::validate_segments(*s.find_output("main"), {segment("a", 2), segment("b", 2)}, *catalog));
    select(s, ScopeTarget::segment("main", "a"), "red");
    select(s, ScopeTarget::segment("main", "b"), "green");
  });
  ASSERT_TRUE(loop->run_frame());
  clock->advance(200ms);
  ASSERT_TRUE(loop->run_frame());
  ASSERT_EQ(green->alive.load(), 1);
  auto broken = catalog->add("broken");
  broken->refuse = param.refusal;
  creation_reports();
  edit([&](DeviceScopeState& s) { select(s, ScopeTarget::segment("main", "b"), "broken"); });

  for (int i = 0; i < 5; ++i) next_frame(*loop);
  EXPECT_EQ(green->alive.load(), 0) << "the effect left is still alive";
  EXPECT_EQ(red->alive.load(), 1) << "the sibling's effect went too";
  auto shown = leds_of(255, 0, 0, 2);
  const auto black = leds_of(0, 0, 0, 2);
  shown.insert(shown.end(), black.begin(), black.end());
  EXPECT_EQ(last_frame()[0].second, shown);
  EXPECT_EQ(broken->attempts, param.attempts_in_five_frames);
  const auto reported = creation_reports();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].fields.at("segment_id"), "b");
  EXPECT_EQ(reported[0].fields.at("err"), param.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FrameLoopLeaveTest,
    ::testing::Values(LeaveCase{"a failing script is tried once more, then waits", "script failed", 2},
                      LeaveCase{"a load cut off at its limit is not loaded again",
                                std::string(plugin::effect::kLoadCutOffText) + "time limit exceeded", 1}),
    [](const ::testing::TestParamInfo<LeaveCase>& info) { return info.index == 0 ? "Failing" : "CutOff"; });

// A segment whose effect cannot be made, on the loop's own pacing: it is tried again after a
// second, then after waits that double up to half a minute, never at the frame rate; a change to
// what it was tried with has it tried at once, and the waits start over. Its sibling is drawn on
// every frame meanwhile.
struct RetryCase {
  const char* name;
  std::chrono::milliseconds run_for;
  std::function<void(FrameLoopTest&)> change;   // made once 1.5 s have passed, when set
  std::vector<std::chrono::milliseconds> gaps;  // between one attempt and the next
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class FrameLoopRetryTest : public FrameLoopTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FrameLoopRetryTest, AnEffectThatCannotBeMadeIsTriedAgainAfterAWait) {
  const auto& param = GetParam();
  auto broken = catalog->add("broken", {{"speed", 1}});
  std::vector<Instant> attempts;
  broken->refuse_now = [&]() -> std::optional<std::string> {
    attempts.push_back(clock->now());
    return "script failed";
  };
  auto loop = make_loop({linear("main", 4)}, [&](DeviceScopeState& s) {
    ASSERT_TRUE(layout::validate_segments(*s.find_output("main"), {segment("a", 2), segment("b", 2)}, *catalog));
    select(s, ScopeTarget::segment("main", "a"), "red");
    select(s, ScopeTarget::segment("main", "b"), "broken");
  });
  const Instant start = clock->now();
  bool changed = false;
  clock->after_pause = [&] {
    const auto elapsed = clock->now() - start;
    if (param.change && !changed && elapsed >= 1500ms) {
      changed = true;
      param.change(*this);
    }
    if (elapsed >= param.run_for) status->running.store(false);
  };
  loop->run();

  ASSERT_FALSE(attempts.empty());
  std::string seen;
  for (size_t i = 0; i < std::min<size_t>(attempts.size(), 20); ++i) {
    seen += std::to_string((attempts[i] - start) / 1ms) + " ms, ";
  }
  ASSERT_EQ(attempts.size(), param.gaps.size() + 1) << "attempts at " << seen;
  for (size_t i = 0; i < param.gaps.size(); ++i) {
    const auto gap = attempts[i + 1] - attempts[i];
    EXPECT_LT(gap > param.gaps[i] ? gap - param.gaps[i] : param.gaps[i] - gap, kFramePeriod)
        << "attempt " << i + 1 << "; attempts at " << seen;
  }
  EXPECT_EQ(creation_reports().size(), 1u) << "one warning for one cause";

  std::lock_guard lock(log->mutex);
  const auto frames = log->frames.size();
  EXPECT_GE(frames, static_cast<size_t>(param.run_for / kFramePeriod));
  const auto red_a = leds_of(255, 0, 0, 2);
  size_t without_a = 0;
  for (size_t i = 10; i < frames; ++i) {  // past the fade-in
    const auto& colours = log->frames[i][0].second;
    without_a += std::equal(red_a.begin(), red_a.end(), colours.begin()) ? 0 : 1;
  }
  EXPECT_EQ(without_a, 0u) << "the sibling segment missed frames";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FrameLoopRetryTest,
    ::testing::Values(
        RetryCase{"left alone", 70s, {}, {1s, 2s, 4s, 8s, 16s, 30s}},
        RetryCase{"its parameters changed",
                  5s,
                  [](FrameLoopTest& t) {
                    t.edit([&](DeviceScopeState& s) {
                      auto mode = layout::scope_settings_mut(s, ScopeTarget::segment("main", "b"));
                      ASSERT_TRUE(mode);
                      ASSERT_TRUE(config::effect_params_entry(**mode, "broken", {{"speed", 7}}, *t.catalog));
                    });
                  },
                  {1s, 500ms, 1s, 2s}},
        RetryCase{"selected again",
                  5s,
                  [](FrameLoopTest& t) {
                    t.edit([&](DeviceScopeState& s) { t.select(s, ScopeTarget::segment("main", "b"), "broken"); });
                  },
                  {1s, 500ms, 1s, 2s}},
        RetryCase{
            "a plugin installed", 5s, [](FrameLoopTest& t) { t.catalog->add("installed"); }, {1s, 500ms, 1s, 2s}}),
    [](const ::testing::TestParamInfo<RetryCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

TEST_F(FrameLoopTest, RemovedSegmentDropsItsRuntime) {
  auto loop = make_loop({linear("main", 4)}, [&](DeviceScopeState& s) {
    ASSERT_TRUE(layout::validate_segments(*s.find_output("main"), {segment("a", 2), segment("b", 2)}, *catalog));
    select(s, ScopeTarget::segment("main", "a"), "red");
    select(s, ScopeTarget::segment("main", "b"), "red");
  });
  ASSERT_TRUE(loop->run_frame());
  EXPECT_EQ(loop->runtimes().size(), 2u);
  {
    std::lock_guard lock(settings->mutex);
    ASSERT_TRUE(layout::validate_segments(*settings->state.find_output("main"), {segment("a", 4)}, *catalog));
  }
  ASSERT_TRUE(loop->run_frame());
  ASSERT_EQ(loop->runtimes().size(), 1u);
  EXPECT_EQ(loop->runtimes().begin()->first, (RuntimeKey{"main", "a"}));
}

// What a frame renders is kept from frame to frame; every kind of change must still show in the
// very next frame, so none may leave that work stale.
class FrameLoopNextFrameTest;
struct NextFrameCase {
  const char* change;
  std::function<void(FrameLoopNextFrameTest&)> prepare;  // before the first frame (may be empty)
  std::function<void(FrameLoopNextFrameTest&)> apply;
  std::function<void(FrameLoopNextFrameTest&, const DeviceFrameLoop&)> check;  // after one more frame
};

void PrintTo(const NextFrameCase& c, std::ostream* os) { *os << c.change; }

class FrameLoopNextFrameTest : public FrameLoopTest, public ::testing::WithParamInterface<NextFrameCase> {
 public:
  RuntimeKey main_key() const { return {"main", std::nullopt}; }
  const SegmentRuntime& main_runtime(const DeviceFrameLoop& loop) const { return loop.runtimes().at(main_key()); }
  // The effect a range shows or is switching to.
  std::string effect_of(const DeviceFrameLoop& loop) const {
    const auto& runtime = main_runtime(loop);
    return runtime.pending ? runtime.pending->effect_id : runtime.effect_id;
  }
};

TEST_P(FrameLoopNextFrameTest, ChangeShowsInTheNextFrame) {
  const auto& param = GetParam();
  auto loop = make_loop({linear("main", 3)}, [&](DeviceScopeState& s) { select(s, ScopeTarget::device(), "red"); });
  if (param.prepare) param.prepare(*this);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(loop->run_frame());
    clock->advance(i == 0 ? 200ms : 16ms);  // past the fade-in, then steady frames
  }
  if (!param.prepare) {
    ASSERT_EQ(last_frame()[0].second, leds_of(255, 0, 0, 3));
  }
  param.apply(*this);
  clock->advance(16ms);
  ASSERT_TRUE(loop->run_frame());
  param.check(*this, *loop);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FrameLoopNextFrameTest,
    ::testing::Values(
        NextFrameCase{"brightness",
                      {},
                      [](FrameLoopNextFrameTest& t) { t.edit([](DeviceScopeState& s) { s.brightness = 50; }); },
                      [](FrameLoopNextFrameTest& t, const DeviceFrameLoop&) {
                        EXPECT_EQ(t.last_frame()[0].second, leds_of(128, 0, 0, 3));
                      }},
        NextFrameCase{
            "output LED count",
            {},
            [](FrameLoopNextFrameTest& t) {
              t.edit([](DeviceScopeState& s) { s.find_output("main")->leds_count = 5; });
            },
            [](FrameLoopNextFrameTest& t, const DeviceFrameLoop&) { EXPECT_EQ(t.last_frame()[0].second.size(), 15u); }},
        NextFrameCase{
            "effect selected",
            {},
            [](FrameLoopNextFrameTest& t) {
              t.edit([&t](DeviceScopeState& s) { t.select(s, ScopeTarget::device(), "green"); });
            },
            [](FrameLoopNextFrameTest& t, const DeviceFrameLoop& loop) { EXPECT_EQ(t.effect_of(loop), "green"); }},
        NextFrameCase{"effect parameters",
                      {},
                      [](FrameLoopNextFrameTest& t) {
                        t.edit([&](DeviceScopeState& s) {
                          ASSERT_TRUE(config::effect_params_entry(s.mode, "red", {{"speed", 7}}, *t.catalog));
                        });
                      },
                      [](FrameLoopNextFrameTest& t, const DeviceFrameLoop& loop) {
                        EXPECT_EQ(t.effect_of(loop), "red");
                        std::lock_guard lock(t.red->mutex);
                        ASSERT_FALSE(t.red->params.empty());
                        EXPECT_EQ(t.red->params.back().value("speed", 0), 7);
                      }},
        NextFrameCase{"power switched off",
                      {},
                      [](FrameLoopNextFrameTest& t) {
                        t.edit([&](DeviceScopeState& s) {
                          ASSERT_TRUE(layout::set_scope_power_value(s, ScopeTarget::device(), true, t.clock->now()));
                        });
                      },
                      [](FrameLoopNextFrameTest& t, const DeviceFrameLoop& loop) {
                        EXPECT_EQ(t.effect_of(loop), kTurnOffEffect);
                      }},
        NextFrameCase{
            "effect paused",
            {},
            [](FrameLoopNextFrameTest& t) { t.edit([](DeviceScopeState& s) { s.mode.paused = true; }); },
            [](FrameLoopNextFrameTest& t, const DeviceFrameLoop& loop) { EXPECT_TRUE(t.main_runtime(loop).paused); }},
        NextFrameCase{"effect gone from the catalog",
                      {},
                      [](FrameLoopNextFrameTest& t) { t.catalog->remove("red"); },
                      [](FrameLoopNextFrameTest& t, const DeviceFrameLoop& loop) {
                        EXPECT_TRUE(loop.runtimes().empty());
                        EXPECT_EQ(t.last_frame()[0].second, leds_of(0, 0, 0, 3));
                      }},
        NextFrameCase{"preview begun",
                      {},
                      [](FrameLoopNextFrameTest& t) {
                        t.previews->begin("COM1", "main", "s1", 3, 2);
                        ASSERT_TRUE(t.previews->update("COM1", "main", "s1", 1, {Color{7, 8, 9}}));
                      },
                      [](FrameLoopNextFrameTest& t, const DeviceFrameLoop& loop) {
                        EXPECT_TRUE(loop.runtimes().empty());
                        EXPECT_EQ(t.last_frame()[0].second, (std::vector<uint8_t>{0, 0, 0, 7, 8, 9}));
                      }},
        NextFrameCase{"preview ended",
                      [](FrameLoopNextFrameTest& t) {
                        t.previews->begin("COM1", "main", "s1", 3, 2);
                        ASSERT_TRUE(t.previews->update("COM1", "main", "s1", 0, {Color{7, 8, 9}}));
                      },
                      [](FrameLoopNextFrameTest& t) { ASSERT_TRUE(t.previews->end("COM1", "main", "s1")); },
                      [](FrameLoopNextFrameTest& t, const DeviceFrameLoop& loop) {
                        EXPECT_EQ(t.effect_of(loop), "red");
                        EXPECT_EQ(t.last_frame()[0].second.size(), 9u);
                      }}),
    [](const ::testing::TestParamInfo<NextFrameCase>& info) {
      std::string name;
      for (const char* c = info.param.change; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

}  // namespace
}  // namespace manager::runner
