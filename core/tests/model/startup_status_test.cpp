#include "model/startup_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtime {
namespace {

struct Recorded {
  std::vector<std::pair<std::string, nlohmann::json>> events;
  StartupEventSink sink() {
    return [this](const std::string& e, const nlohmann::json& d) { events.emplace_back(e, d); };
  }
};

TEST(StartupStatusTest, StartsPendingAndEmitsNothingAtCreation) {
  Recorded rec;
  StartupStatusTracker tracker(rec.sink());
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(to_json(tracker.snapshot()), nlohmann::json::parse(R"({"plugins":{"state":"pending"},
      "deviceDiscovery":{"state":"pending"},"extensions":{"state":"pending"}})"));
}

TEST(StartupStatusTest, EverySetterPublishesTheWholeStatus) {
  Recorded rec;
  StartupStatusTracker tracker(rec.sink());
  tracker.plugins_running();
  PluginImportProgressDto progress{3, 1, 1, 0, false, std::string("a.b"), std::nullopt};
  tracker.plugins_progress(progress);
  tracker.plugins_complete();
  tracker.discovery_running();
  tracker.discovery_failed("Device discovery initialization failed: boom");

  ASSERT_EQ(rec.events.size(), 5u);
  for (const auto& [name, _] : rec.events) EXPECT_EQ(name, "startup-status-changed");
  EXPECT_EQ(rec.events[0].second["plugins"], nlohmann::json::parse(R"({"state":"running"})"));
  EXPECT_EQ(rec.events[1].second["plugins"]["progress"],
            nlohmann::json::parse(R"({"total":3,"completed":1,"succeeded":1,"failed":0,"supportsRetry":false,
                                      "currentPluginId":"a.b"})"));
  // Completing keeps the last progress; a failure carries its detail.
  EXPECT_EQ(rec.events[2].second["plugins"]["state"], "complete");
  EXPECT_TRUE(rec.events[2].second["plugins"].contains("progress"));
  EXPECT_EQ(rec.events[4].second["deviceDiscovery"],
            nlohmann::json::parse(R"({"state":"failed","detail":"Device discovery initialization failed: boom"})"));
  EXPECT_EQ(rec.events[4].second["extensions"]["state"], "pending");
  EXPECT_EQ(to_json(tracker.snapshot()), rec.events.back().second);
}

TEST(StartupStatusTest, RunningAgainClearsDetailAndProgress) {
  StartupStatusTracker tracker(nullptr);
  tracker.plugins_progress(PluginImportProgressDto{1, 0, 0, 0, false, std::nullopt, std::nullopt});
  tracker.plugins_failed("x");
  tracker.plugins_running();
  auto status = tracker.snapshot();
  EXPECT_EQ(status.plugins.state, StartupPhaseState::Running);
  EXPECT_FALSE(status.plugins.detail);
  EXPECT_FALSE(status.plugins.progress);
}

}  // namespace
}  // namespace runtime
