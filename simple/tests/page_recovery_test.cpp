// When the shell loads its page again after the web process ended, and when it stops trying.
#include "lib/page_recovery.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tevra::page_recovery {

void PrintTo(Step step, std::ostream* out) { *out << (step == Step::Reload ? "reload" : "give up"); }

namespace {

using std::chrono::seconds;

TEST(ReloadBudget, GivesUpOnceThreeReloadsFallWithinTheMinuteBeforeAnEnding) {
  constexpr Step R = Step::Reload;
  constexpr Step G = Step::GiveUp;
  struct Case {
    std::string name;
    std::vector<int> ended_at;  // seconds after the start of each ending
    std::vector<Step> expected;
  };
  const Case cases[] = {
      {"endings in a row use the budget up", {0, 1, 2, 3}, {R, R, R, G}},
      {"given up stays given up, however long after", {0, 1, 2, 3, 1000}, {R, R, R, G, G}},
      {"a page that runs long enough between endings always comes back", {0, 60, 120, 180, 240}, {R, R, R, R, R}},
      // Only the previous reload falls within the minute before each ending.
      {"a page that ends every 59 s always comes back", {0, 59, 118, 177, 236}, {R, R, R, R, R}},
      {"a settled page gets the whole budget back", {0, 1, 2, 62, 63, 64, 65}, {R, R, R, R, R, R, G}},
      // The reload at 0 is a minute old at 60 and no longer counts; each later one drops out in turn.
      {"a reload a minute old no longer counts", {0, 1, 2, 60, 61, 62, 63}, {R, R, R, R, R, R, G}},
      // At 95 only the reloads at 40 and 70 are within the minute; at 99 those and the one at 95.
      {"the notice comes when three reloads fall within the minute", {0, 40, 70, 95, 99}, {R, R, R, R, G}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReloadBudget budget;
    auto start = Clock::time_point{} + seconds(1);
    std::vector<Step> steps;
    for (int at : c.ended_at) steps.push_back(budget.on_ended(start + seconds(at)));
    EXPECT_EQ(steps, c.expected);
  }
}

}  // namespace
}  // namespace tevra::page_recovery
