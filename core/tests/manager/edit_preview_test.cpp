#include "manager/edit_preview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace manager {
namespace {

using namespace std::chrono_literals;
using Colors = std::vector<Color>;
using Ports = std::vector<std::string>;

const Color kRed{255, 0, 0};
const Color kGreen{0, 255, 0};

class EditPreviewStoreTest : public ::testing::Test {
 protected:
  EditPreviewStoreTest() : store([this] { return now; }) {
    store.set_change_callback([this](const std::vector<std::string>& ports) { notified.push_back(ports); });
  }

  // The instant a device's runner would pass at the start of a frame.
  std::vector<EditPreviewSession> expire(const std::string& port) { return store.take_expired(port, now); }
  bool open(const std::string& port, const std::string& output) {
    return store.keepalive(port, output, "s1").ok() || store.keepalive(port, output, "s2").ok();
  }

  PreviewInstant now = PreviewInstant{} + 1000s;
  EditPreviewStore store;
  std::vector<Ports> notified;
};

TEST_F(EditPreviewStoreTest, UpdatesAreCheckedAgainstTheRange) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t range;
    uint64_t offset;
    size_t colors;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {10, 0, 10, nullptr},
      {10, 10, 0, nullptr},
      {10, 3, 7, nullptr},
      {10, 10, 1, "LED edit preview colors exceed preview range"},
      {10, 11, 0, "LED edit preview offset exceeds preview range"},
      {10, 0, 11, "LED edit preview colors exceed preview range"},
      {10, 4, 7, "LED edit preview colors exceed preview range"},
      {0, 0, 0, nullptr},
      {0, 0, 1, "LED edit preview colors exceed preview range"},
      {10, kMax, 1, "LED edit preview offset exceeds preview range"},
      {kMax, kMax, 1, "LED edit preview colors exceed preview range"},
      {kMax, kMax - 2, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "range " << c.range << " offset " << c.offset << " colors " << c.colors);
    store.begin("COM3", "out1", "s1", 4, c.range);
    store.update("COM3", "out1", "s1", 0, {}).value();
    auto before = store.active_colors("COM3", "out1");

    auto result = store.update("COM3", "out1", "s1", c.offset, Colors(c.colors, kRed));
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, (EditPreviewFrame{Colors(c.colors, kRed), c.range, c.offset}));
      EXPECT_EQ(store.active_colors("COM3", "out1"), *result);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(store.active_colors("COM3", "out1"), before);
    }
    ASSERT_TRUE(store.end("COM3", "out1", "s1").ok());
  }
}

TEST_F(EditPreviewStoreTest, MissingOrForeignSessionsAreRefusedAndLeftInPlace) {
  using Op = std::function<std::string(const std::string& output, const std::string& id)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"update",
       [&](const std::string& output, const std::string& id) {
         auto r = store.update("COM3", output, id, 0, {kRed});
         return r.ok() ? std::string() : r.error();
       }},
      {"keepalive",
       [&](const std::string& output, const std::string& id) {
         auto r = store.keepalive("COM3", output, id);
         return r.ok() ? std::string() : r.error();
       }},
      {"end",
       [&](const std::string& output, const std::string& id) {
         auto r = store.end("COM3", output, id);
         return r.ok() ? std::string() : r.error();
       }},
  };
  store.begin("COM3", "out1", "s1", 4, 10);
  store.update("COM3", "out1", "s1", 2, {kGreen}).value();
  const auto frame = store.active_colors("COM3", "out1");
  notified.clear();
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op("out2", "s1"), "LED edit preview session not found");
    EXPECT_EQ(op("out1", "s2"), "LED edit preview session id mismatch");
    EXPECT_EQ(store.active_colors("COM3", "out1"), frame);
  }
  EXPECT_TRUE(notified.empty());
  EXPECT_TRUE(store.keepalive("COM3", "out1", "s1").ok());
}

TEST_F(EditPreviewStoreTest, OnlyTheFirstFrameOfASessionNotifies) {
  store.begin("COM3", "out1", "s1", 4, 10);
  EXPECT_TRUE(notified.empty());
  EXPECT_FALSE(store.update("COM3", "out1", "s1", 11, {}).ok());
  EXPECT_TRUE(notified.empty());  // a refused update is not a first frame

  store.update("COM3", "out1", "s1", 0, {}).value();
  EXPECT_EQ(notified, std::vector<Ports>{{"COM3"}});
  store.update("COM3", "out1", "s1", 0, {kRed, kRed}).value();
  store.update("COM3", "out1", "s1", 5, {kGreen}).value();
  EXPECT_EQ(notified.size(), 1u);
  // Each update replaces the whole frame.
  EXPECT_EQ(store.active_colors("COM3", "out1"), (EditPreviewFrame{{kGreen}, 10, 5}));

  // A replacing session starts without colours and notifies again on its first frame.
  store.begin("COM3", "out1", "s2", 4, 10);
  EXPECT_EQ(store.active_colors("COM3", "out1"), std::nullopt);
  store.update("COM3", "out1", "s2", 0, {}).value();
  EXPECT_EQ(notified.size(), 2u);

  ASSERT_TRUE(store.end("COM3", "out1", "s2").ok());
  EXPECT_EQ(notified.size(), 3u);
  EXPECT_EQ(notified.back(), Ports{"COM3"});
}

TEST_F(EditPreviewStoreTest, SessionsExpireAfterFiveIdleSeconds) {
  store.begin("COM3", "out1", "s1", 4, 10);
  store.update("COM3", "out1", "s1", 0, {kRed}).value();
  const PreviewInstant touched = now;
  notified.clear();

  struct Case {
    std::chrono::milliseconds idle;
    bool expires;
  };
  for (const auto& c : std::vector<Case>{{0ms, false}, {4900ms, false}, {4999ms, false}, {5000ms, true}}) {
    SCOPED_TRACE(c.idle.count());
    EXPECT_EQ(store.take_expired("COM3", touched + c.idle).size(), c.expires ? 1u : 0u);
  }
  EXPECT_EQ(notified, std::vector<Ports>{{"COM3"}});
  EXPECT_FALSE(open("COM3", "out1"));
}

TEST_F(EditPreviewStoreTest, TouchesKeepASessionAliveAndRefusalsDoNot) {
  store.begin("COM3", "out1", "s1", 4, 10);
  // A keepalive every 4 s, with a runner frame every second, keeps the session for a minute.
  for (int second = 1; second <= 60; ++second) {
    now += 1s;
    if (second % 4 == 0) {
      ASSERT_TRUE(store.keepalive("COM3", "out1", "s1").ok());
    }
    ASSERT_TRUE(expire("COM3").empty()) << second;
  }
  // Updates touch too, and so does beginning the open session again.
  now += 4s;
  store.update("COM3", "out1", "s1", 0, {kRed}).value();
  now += 4s;
  store.begin("COM3", "out1", "s1", 4, 10);
  now += 4s;
  EXPECT_TRUE(expire("COM3").empty());

  // Refused calls leave the last touch where it was: the session still expires on time.
  now += 500ms;
  EXPECT_FALSE(store.update("COM3", "out1", "s1", 11, {}).ok());
  EXPECT_FALSE(store.keepalive("COM3", "out1", "other").ok());
  now += 500ms;
  auto expired = expire("COM3");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].output_id, "out1");
}

TEST_F(EditPreviewStoreTest, ExpiryStaysOnItsOwnPortAndTreatsAFutureTouchAsFresh) {
  store.begin("COM3", "out1", "s1", 3, 10);
  store.begin("COM3", "out2", "s1", 6, 20);
  store.begin("COM30", "out1", "s1", 4, 10);
  store.begin("COM", "out1", "s1", 4, 10);
  now += 2s;
  ASSERT_TRUE(store.keepalive("COM3", "out2", "s1").ok());
  now += 3s;

  // An instant taken before the last touch: idle time counts as zero, not as a huge wrap-around.
  EXPECT_TRUE(store.take_expired("COM3", now - 4s).empty());

  auto expired = expire("COM3");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].output_id, "out1");
  EXPECT_EQ(expired[0].restore_leds_count, 3u);
  EXPECT_EQ(expired[0].range, 10u);
  EXPECT_TRUE(open("COM3", "out2"));
  EXPECT_TRUE(open("COM30", "out1"));
  EXPECT_TRUE(open("COM", "out1"));
  EXPECT_EQ(notified, std::vector<Ports>{{"COM3"}});
}

TEST_F(EditPreviewStoreTest, BeginTwiceKeepsTheSessionAndAnotherIdReplacesIt) {
  EXPECT_EQ(store.begin("COM3", "out1", "s1", 4, 10), std::nullopt);
  store.update("COM3", "out1", "s1", 1, {kRed}).value();
  now += 1s;

  auto again = store.begin("COM3", "out1", "s1", 99, 50);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->restore_leds_count, 4u);
  EXPECT_EQ(again->range, 10u);
  EXPECT_EQ(again->last_touch, now);
  EXPECT_EQ(again->frame, (EditPreviewFrame{{kRed}, 10, 1}));
  EXPECT_EQ(store.active_colors("COM3", "out1"), again->frame);

  auto replaced = store.begin("COM3", "out1", "s2", 12, 30);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->session_id, "s1");
  EXPECT_EQ(replaced->restore_leds_count, 4u);
  EXPECT_EQ(store.active_colors("COM3", "out1"), std::nullopt);
  EXPECT_EQ(store.update("COM3", "out1", "s2", 0, Colors(30, kGreen))->range, 30u);
  auto ended = store.end("COM3", "out1", "s2");
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->restore_leds_count, 12u);
}

TEST_F(EditPreviewStoreTest, RestoreCountFollowsTheOutputOnlyWhileASessionIsOpen) {
  store.set_restore_leds_count("COM3", "out1", 40);  // no session: nothing is created
  EXPECT_EQ(store.keepalive("COM3", "out1", "s1").error(), "LED edit preview session not found");

  store.begin("COM3", "out1", "s1", 4, 10);
  store.set_restore_leds_count("COM3", "out1", 40);
  store.set_restore_leds_count("COM3", "out2", 50);
  auto ended = store.end("COM3", "out1", "s1");
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->restore_leds_count, 40u);
  EXPECT_EQ(ended->range, 10u);
}

TEST_F(EditPreviewStoreTest, OnlySessionsWithColoursDemandTheRunner) {
  const runner::RunnerDemand& demand = store;
  // The settings tree is not read by this source.
  const auto& tree = *reinterpret_cast<const DeviceScopeState*>(this);

  store.begin("COM3", "out1", "s1", 4, 10);
  EXPECT_FALSE(demand.demands_runner("COM3", tree));
  store.begin("COM3", "out2", "s1", 4, 10);
  store.update("COM3", "out2", "s1", 0, {}).value();
  EXPECT_TRUE(demand.demands_runner("COM3", tree));
  EXPECT_FALSE(demand.demands_runner("COM30", tree));
  EXPECT_FALSE(demand.demands_runner("COM", tree));

  store.end("COM3", "out2", "s1").value();
  EXPECT_FALSE(demand.demands_runner("COM3", tree));
}

TEST_F(EditPreviewStoreTest, CallbackMayReadTheStoreItNotifiesFrom) {
  std::vector<bool> demanded;
  store.set_change_callback(
      [&](const std::vector<std::string>& ports) { demanded.push_back(store.port_has_frame(ports.at(0))); });
  store.begin("COM3", "out1", "s1", 4, 10);
  store.update("COM3", "out1", "s1", 0, {}).value();
  now += 5s;
  ASSERT_EQ(expire("COM3").size(), 1u);
  EXPECT_EQ(demanded, (std::vector<bool>{true, false}));
  EXPECT_TRUE(notified.empty());  // the fixture's callback was replaced
}

}  // namespace
}  // namespace manager
