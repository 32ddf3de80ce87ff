// When the shell loads its page again after the web process ended, and when it stops trying.
#include "lib/page_recovery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tevra::page_recovery {
namespace {

using std::chrono::seconds;

TEST(ReloadBudget, ReloadsAFewTimesThenGivesUpUntilThePageSettles) {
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
      // The page ran 59 s after each reload: never long enough, even though 118 s passed in all.
      {"the settling time counts from the last reload", {0, 59, 118, 130}, {R, R, R, G}},
      {"a settled page gets the whole budget back", {0, 1, 2, 62, 63, 64, 65}, {R, R, R, R, R, R, G}},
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
