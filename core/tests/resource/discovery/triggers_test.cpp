// The discovery triggers on a test clock: a scripted event source drives the watcher's loop, and
// the scans it runs are recorded with the test time at which they started.

#include "resource/discovery/triggers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using resource::discovery::DeviceChangeTriggers;
using resource::discovery::TriggerEvent;
using resource::discovery::TriggerSource;
using Kind = TriggerEvent::Kind;

struct Scripted {
  int64_t at_ms;
  Kind kind;
};

// Hands out the script's events at their times, moving the clock to each; between them it lets
// the clock run to the deadline asked for; ends once the script is done and nothing is due.
class ScriptedSource final : public TriggerSource {
 public:
  ScriptedSource(test_support::ManualClock& clock, std::vector<Scripted> script)
      : clock_(clock), start_(clock.now()), script_(std::move(script)) {}

  Wait wait(std::optional<common::Clock::Instant> deadline) override {
    if (next_ < script_.size()) {
      auto at = start_ + std::chrono::milliseconds(script_[next_].at_ms);
      if (!deadline || at <= *deadline) {
        move_to(at);
        return TriggerEvent{script_[next_++].kind, "scripted"};
      }
    }
    if (!deadline) return Ended{};
    move_to(*deadline);
    return Timeout{};
  }

 private:
  void move_to(common::Clock::Instant at) {
    if (at > clock_.now()) clock_.advance(at - clock_.now());
  }

  test_support::ManualClock& clock_;
  common::Clock::Instant start_;
  std::vector<Scripted> script_;
  size_t next_ = 0;
};

struct TriggerCase {
  std::string name;
  std::vector<Scripted> script;
  // Each scan run: 'N' new controllers, 'F' full rescan, with the test time it started at.
  std::vector<std::string> scans;
  std::chrono::milliseconds scan_takes{0};
};

class Triggers : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(Triggers, RunTheseScansAtTheseTimes) {
  const auto& c = GetParam();
  test_support::ManualClock clock;
  const auto start = clock.now();
  std::vector<std::string> scans;
  auto record = [&](char kind) {
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    scans.push_back(std::string(1, kind) + "@" + std::to_string(at));
    clock.advance(c.scan_takes);
  };
  DeviceChangeTriggers triggers(clock, {[&] { record('N'); }, [&] { record('F'); }});
  ScriptedSource source(clock, c.script);
  resource::discovery::run_trigger_loop(source, triggers, std::stop_token{});
  EXPECT_EQ(scans, c.scans);
  EXPECT_FALSE(triggers.next_due().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, Triggers,
    ::testing::Values(TriggerCase{"BurstOfFiveWithin150msScansOnceThenDelayed",
                                  {{0, Kind::DeviceChange},
                                   {30, Kind::DeviceChange},
                                   {60, Kind::DeviceChange},
                                   {100, Kind::DeviceChange},
                                   {150, Kind::DeviceChange}},
                                  {"N@0", "N@1000", "N@3000", "N@8000"}},
                      TriggerCase{"SecondChangeCancelsTheFirstsDelayedScans",
                                  {{0, Kind::DeviceChange}, {300, Kind::DeviceChange}},
                                  {"N@0", "N@300", "N@1300", "N@3300", "N@8300"}},
                      TriggerCase{"ThrottleLetsThroughAtExactlyTheInterval",
                                  {{0, Kind::DeviceChange}, {199, Kind::DeviceChange}, {200, Kind::DeviceChange}},
                                  {"N@0", "N@200", "N@1200", "N@3200", "N@8200"}},
                      TriggerCase{"SuspendCancelsThenResumeRescansFullyAndSchedules",
                                  {{0, Kind::DeviceChange}, {2000, Kind::Suspend}, {5000, Kind::Resume}},
                                  {"N@0", "N@1000", "F@5000", "N@6000", "N@8000", "N@13000"}},
                      TriggerCase{"TwoResumesWithin500msRescanOnce",
                                  {{0, Kind::Resume}, {400, Kind::Resume}},
                                  {"F@0", "N@1000", "N@3000", "N@8000"}},
                      TriggerCase{"SuspendAloneScansNothing", {{0, Kind::Suspend}, {100, Kind::Suspend}}, {}},
                      TriggerCase{"ChangeAfterResumeTakesOverTheSchedule",
                                  {{0, Kind::Resume}, {2000, Kind::DeviceChange}},
                                  {"F@0", "N@1000", "N@2000", "N@3000", "N@5000", "N@10000"}},
                      TriggerCase{"DelaysCountFromTheEndOfEachScan",
                                  {{0, Kind::DeviceChange}},
                                  {"N@0", "N@1500", "N@4000", "N@9500"},
                                  500ms}),
    [](const auto& info) { return info.param.name; });

}  // namespace
