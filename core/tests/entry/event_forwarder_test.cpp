#include "entry/event_forwarder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "support/hang_guard.h"

namespace entry {
namespace {

TEST(ParseTopicEventTest, KeepsOnlyExtensionTopicEvents) {
  auto kept = parse_extension_topic_event(
      R"({"jsonrpc":"2.0","method":"event","params":{"event":"devices-changed","data":[{"port":"p"}]}})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->event, "devices-changed");
  EXPECT_EQ(kept->data, nlohmann::json::parse(R"([{"port":"p"}])"));

  auto no_data = parse_extension_topic_event(R"({"method":"event","params":{"event":"system.focus.changed"}})");
  ASSERT_TRUE(no_data);
  EXPECT_TRUE(no_data->data.is_null());

  for (const char* frame : {
           R"({"method":"event","params":{"event":"plugins-changed","data":null}})",
           R"({"method":"notify","params":{"event":"devices-changed"}})",
           R"({"method":"event","params":{"event":7}})",
           R"({"method":"event","params":[]})",
           R"({"method":"event"})",
           "not json",
       }) {
    EXPECT_FALSE(parse_extension_topic_event(frame)) << frame;
  }
}

TEST(ForwarderTest, ForwardsTopicsInOrderAndGoesOnAfterFallingBehind) {
  boost::asio::io_context io;
  server::broadcaster::Broadcaster broadcaster(4);
  auto receiver = broadcaster.subscribe(io.get_executor());
  std::vector<std::string> seen;
  auto done = boost::asio::co_spawn(
      io,
      forward_events_to_extensions(
          std::move(receiver),
          [&seen](const std::string& event, const nlohmann::json& data) { seen.push_back(event + ":" + data.dump()); }),
      boost::asio::use_future);
  // Runs the forwarder until `done` holds (or the hang guard is up).
  auto run_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(5));
  };

  // More frames than the ring holds while the forwarder cannot run: the oldest are lost.
  for (int i = 0; i < 10; ++i) broadcaster.emit("devices-changed", i);
  broadcaster.emit("plugins-changed", nullptr);
  run_until([&] { return !seen.empty() && seen.back() == "devices-changed:9"; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "devices-changed:9");

  // Still forwarding after the loss.
  seen.clear();
  broadcaster.emit("led-locks-changed", 1);
  run_until([&] { return !seen.empty(); });
  EXPECT_EQ(seen, std::vector<std::string>{"led-locks-changed:1"});
  io.stop();
}

// The forwarder's subscription holds only its topics: read as they come, none is lost among any
// number of LED frames, and the LED frames past the ring's size never count as missed.
TEST(ForwarderTest, LedFramesNeverCrowdOutTopics) {
  boost::asio::io_context io;
  server::broadcaster::Broadcaster broadcaster(4);
  auto receiver = subscribe_extension_topics(io.get_executor(), broadcaster);
  std::vector<std::string> seen;
  auto drain = [&] {
    while (auto item = receiver->try_next()) {
      auto* frame = std::get_if<server::broadcaster::Frame>(&*item);
      ASSERT_TRUE(frame) << "fell behind";
      auto topic = parse_extension_topic_event(**frame);
      ASSERT_TRUE(topic);
      seen.push_back(topic->event + ":" + topic->data.dump());
    }
  };
  for (int i = 0; i < 100; ++i) {
    broadcaster.emit_encoded("device-led-update", R"({"colors":[],"port":"p"})");
    if (i % 40 == 0) {
      broadcaster.emit("devices-changed", i);
      drain();
    }
  }
  drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"devices-changed:0", "devices-changed:40", "devices-changed:80"}));
}

}  // namespace
}  // namespace entry
