// Saves that failed and are written again: from the live value, on the retry thread or at the
// shutdown flush, until they land or there is nothing left to save; logged once each way.

#include "platform/pending_saves.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_log.h"
#include "support/eventually.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Outcome = SaveAttempt::Outcome;
using test_support::capture_log;

constexpr std::string_view kStoreTarget = "test::settings_store";
constexpr auto kNoRetry = std::chrono::hours(1);

// A settings file on a disk the test fills and empties: a write stores the live value when there
// is room, and there is nothing to save once its owner is gone.
class FakeFile {
 public:
  PendingSaves::Save save() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++attempts_;
      if (gone_) return SaveAttempt::nothing_to_save("Device not found");
      if (full_) return SaveAttempt::failed("No space left on device (os error 28)");
      on_disk_ = live_;
      return SaveAttempt::written();
    };
  }
  void set_live(int value) {
    std::lock_guard lock(mutex_);
    live_ = value;
  }
  void set_full(bool full) {
    std::lock_guard lock(mutex_);
    full_ = full;
  }
  void set_gone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  std::optional<int> on_disk() {
    std::lock_guard lock(mutex_);
    return on_disk_;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  std::mutex mutex_;
  int live_ = 0;
  std::optional<int> on_disk_;
  bool full_ = false;
  bool gone_ = false;
  int attempts_ = 0;
};

// The store's log lines since the last call, as "<message> <save field>".
std::vector<std::string> store_lines() {
  std::vector<std::string> lines;
  for (auto& entry : capture_log().take_entries()) {
    if (entry.target == kStoreTarget) lines.push_back(entry.message + " " + entry.fields["save"]);
  }
  return lines;
}

const std::string kPendingLine = "[config] Save failed; it is written again until it succeeds k";
const std::string kHeldLine = "[config] Save held back until it may be written k";
const std::string kLandedLine = "[config] Pending save written k";
const std::string kDroppedLine = "[config] Pending save dropped: nothing left to save k";

// Waits (at most 10 s) until nothing is pending.
bool settles(const PendingSaves& saves) {
  return test_support::eventually([&] { return saves.pending().empty(); });
}

class PendingSavesTest : public ::testing::Test {
 protected:
  PendingSavesTest() { capture_log().take(); }
};

struct DirectCase {
  std::string name;
  std::vector<Outcome> outcomes;  // of the direct saves, in order
  bool pending_after;
  std::vector<std::string> lines;
};

class PendingSavesDirectTest : public ::testing::TestWithParam<DirectCase> {
 protected:
  PendingSavesDirectTest() { capture_log().take(); }
};

TEST_P(PendingSavesDirectTest, LogsOnceWhenASaveBecomesPendingAndOnceWhenItEnds) {
  PendingSaves saves(kStoreTarget, kNoRetry);
  for (auto outcome : GetParam().outcomes) {
    auto returned = saves.save("k", [outcome] { return SaveAttempt{outcome, "why"}; });
    EXPECT_EQ(returned.outcome, outcome) << "the caller learns each attempt's outcome";
  }
  EXPECT_EQ(saves.pending(), GetParam().pending_after ? std::vector<std::string>{"k"} : std::vector<std::string>{});
  EXPECT_EQ(store_lines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PendingSavesDirectTest,
    ::testing::Values(
        DirectCase{"Written", {Outcome::Written}, false, {}},
        DirectCase{"NothingToSave", {Outcome::NothingToSave}, false, {}},
        DirectCase{"FailingAgain", {Outcome::Failed, Outcome::Failed, Outcome::Failed}, true, {kPendingLine}},
        DirectCase{"FailedThenWritten", {Outcome::Failed, Outcome::Written}, false, {kPendingLine, kLandedLine}},
        DirectCase{"FailedThenGone", {Outcome::Failed, Outcome::NothingToSave}, false, {kPendingLine, kDroppedLine}},
        DirectCase{"FailsAgainAfterLanding",
                   {Outcome::Failed, Outcome::Written, Outcome::Failed},
                   true,
                   {kPendingLine, kLandedLine, kPendingLine}},
        DirectCase{"HeldAgain", {Outcome::Held, Outcome::Held}, true, {kHeldLine}},
        DirectCase{"HeldThenWritten", {Outcome::Held, Outcome::Written}, false, {kHeldLine, kLandedLine}},
        DirectCase{"FailedThenHeld", {Outcome::Failed, Outcome::Held}, true, {kPendingLine}}),
    [](const auto& info) { return info.param.name; });

TEST_F(PendingSavesTest, RetriesWriteTheLiveValueOnceThereIsRoom) {
  PendingSaves saves(kStoreTarget, 10ms);
  FakeFile file;
  file.set_full(true);
  file.set_live(1);
  EXPECT_EQ(saves.save("k", file.save()).outcome, Outcome::Failed);
  file.set_live(2);  // changed in memory while the disk is full, without a save of its own
  ASSERT_TRUE(test_support::eventually([&] { return file.attempts() >= 3; }))
      << "the retry thread tries again while the disk stays full";
  EXPECT_EQ(saves.pending(), std::vector<std::string>{"k"});

  file.set_full(false);
  ASSERT_TRUE(settles(saves));
  EXPECT_EQ(file.on_disk(), 2);
  EXPECT_EQ(store_lines(), (std::vector<std::string>{kPendingLine, kLandedLine}));
}

TEST_F(PendingSavesTest, APendingSaveEndsWhenItsOwnerIsGone) {
  PendingSaves saves(kStoreTarget, 10ms);
  FakeFile file;
  file.set_full(true);
  saves.save("k", file.save());
  file.set_gone();
  ASSERT_TRUE(settles(saves));
  EXPECT_EQ(file.on_disk(), std::nullopt);
  auto entries = capture_log().take_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].message, "[config] Pending save dropped: nothing left to save");
  EXPECT_EQ(entries[1].fields["reason"], "Device not found");
}

TEST_F(PendingSavesTest, TheFlushWritesEveryPendingSaveOnceOnTheCallingThread) {
  PendingSaves saves(kStoreTarget, kNoRetry);
  FakeFile a;
  FakeFile b;
  FakeFile c;
  a.set_full(true);
  b.set_full(true);
  saves.save("a", a.save());
  saves.save("b", b.save());
  saves.save("c", c.save());  // written at once, never pending
  EXPECT_EQ(saves.pending(), (std::vector<std::string>{"a", "b"}));

  a.set_full(false);
  a.set_live(7);
  saves.flush();
  EXPECT_EQ(a.on_disk(), 7);
  EXPECT_EQ(saves.pending(), std::vector<std::string>{"b"}) << "a save that fails again stays pending";
  EXPECT_EQ(a.attempts(), 2);
  EXPECT_EQ(b.attempts(), 2);
  EXPECT_EQ(c.attempts(), 1);
}

// A write whose caller takes its change back on failure: it takes its turn, keeps nothing when it
// fails, and lands what was pending when it succeeds (it wrote the live value too).
TEST_F(PendingSavesTest, ASaveOnceKeepsNothingButLandsWhatWasPending) {
  PendingSaves saves(kStoreTarget, kNoRetry);
  FakeFile file;
  file.set_full(true);
  EXPECT_EQ(saves.save_once("k", file.save()).outcome, Outcome::Failed);
  EXPECT_TRUE(saves.pending().empty());
  EXPECT_TRUE(store_lines().empty());

  saves.save("k", file.save());
  file.set_live(3);
  EXPECT_EQ(saves.save_once("k", file.save()).outcome, Outcome::Failed);
  EXPECT_EQ(saves.pending(), std::vector<std::string>{"k"}) << "the pending save is still there";
  file.set_full(false);
  EXPECT_EQ(saves.save_once("k", file.save()).outcome, Outcome::Written);
  EXPECT_EQ(file.on_disk(), 3);
  EXPECT_TRUE(saves.pending().empty());
  EXPECT_EQ(store_lines(), (std::vector<std::string>{kPendingLine, kLandedLine}));
}

// A write that failed where its save could not run is kept without running it, and is written
// like any pending save. An attempt of the same key that began before it (whose value is older)
// does not end it by landing.
TEST_F(PendingSavesTest, AKeptSaveIsWrittenLaterAndOutlivesAnAttemptThatBeganBeforeIt) {
  PendingSaves saves(kStoreTarget, kNoRetry);
  FakeFile file;
  std::promise<void> entered;
  std::promise<void> release;
  std::thread early([&] {
    saves.save("k", [&] {
      entered.set_value();
      release.get_future().wait();
      return SaveAttempt::written();
    });
  });
  entered.get_future().wait();
  saves.keep("k", file.save(), "No space left on device (os error 28)");
  EXPECT_EQ(file.attempts(), 0) << "keeping runs nothing";
  release.set_value();
  early.join();
  EXPECT_EQ(saves.pending(), std::vector<std::string>{"k"});

  file.set_live(2);
  saves.flush();
  EXPECT_EQ(file.on_disk(), 2);
  EXPECT_TRUE(saves.pending().empty());
  EXPECT_EQ(store_lines(), (std::vector<std::string>{kPendingLine, kLandedLine}));
}

TEST_F(PendingSavesTest, AChangeStillUnsavedAtShutdownIsLoggedAsDropped) {
  // The owner finishes at shutdown; when it ends without finishing, the end of the saves says so.
  // Either way each dropped change is logged once, with the key and the error that names the file;
  // a save still held back says so, with its reason.
  const std::string held_back = "Device config 'S2.json' holds settings the device has not been restored with yet";
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "ended without finishing");
    FakeFile landing;
    FakeFile full;
    {
      PendingSaves saves(kStoreTarget, kNoRetry);
      landing.set_full(true);
      full.set_full(true);
      saves.save("landing", landing.save());
      saves.save("devices:COM3", full.save());
      saves.save("devices:S2", [&] { return SaveAttempt::held(held_back); });
      landing.set_full(false);
      capture_log().take();
      if (finish) {
        saves.finish();
        EXPECT_EQ(landing.on_disk(), 0) << "a save that can land still does";
        EXPECT_TRUE(saves.pending().empty());
      }
    }
    using Fields = std::map<std::string, std::string>;
    std::vector<std::pair<std::string, Fields>> dropped;
    for (auto& entry : capture_log().take_entries()) {
      if (entry.target == kStoreTarget && entry.level == logger::Level::Warn)
        dropped.emplace_back(entry.message, entry.fields);
    }
    // Without the last attempt of a finish, the save that could have landed is given up as well.
    const std::string lost = "[config] Unsaved change dropped at shutdown: its save kept failing";
    const std::string why = "No space left on device (os error 28)";
    std::vector<std::pair<std::string, Fields>> expected = {
        {lost, {{"save", "devices:COM3"}, {"err", why}}},
        {"[config] Held-back save dropped at shutdown: its device was never restored, and its file keeps the stored "
         "settings",
         {{"save", "devices:S2"}, {"reason", held_back}}}};
    if (!finish) expected.push_back({lost, {{"save", "landing"}, {"err", why}}});
    EXPECT_EQ(dropped, expected);
  }
}

}  // namespace
}  // namespace platform
