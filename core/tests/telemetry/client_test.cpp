#include "telemetry/client.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/http_test_server.h"
#include "telemetry/runtime_fixture.h"

namespace {

using telemetry::client::Client;
using telemetry::client::ClientOptions;
using telemetry_test::eventually;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpTestServer;

void answer_ok(const HttpRequest&, HttpReply& reply) { reply.send(200, {{"Content-Type", "application/json"}}, "{}"); }

// Answers nothing until the server stops: a post that never ends.
void hang(const HttpRequest&, HttpReply& reply) {
  while (!reply.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  reply.close();
}

nlohmann::json body_of(const HttpRequest& request) { return nlohmann::json::parse(request.body); }

class TelemetryClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> start(const HttpTestServer& server, ClientOptions options = manual()) {
    return Client::start(runtime_.executor(), runtime_.blocking(), {server.url("/") + "//", "test-key"}, "install-1",
                         {{"$set_once", {{"os", "linux"}, {"locale", "de-DE"}}}}, options);
  }
  static ClientOptions manual() {
    ClientOptions options;
    options.manual_ticks = true;
    return options;
  }

  telemetry_test::Runtime runtime_;
};

TEST_F(TelemetryClientTest, BurstGoesOutInBatchesOfTwentyAndTheRestAtTheTick) {
  auto server = HttpTestServer::start(answer_ok);
  ASSERT_TRUE(server);
  auto client = start(**server);
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(client->enqueue("e" + std::to_string(i), {{"n", i}}));
  ASSERT_TRUE(eventually([&] { return (*server)->request_count() == 2; }));
  client->tick();
  ASSERT_TRUE(eventually([&] { return (*server)->request_count() == 3; }));

  auto requests = (*server)->requests();
  std::vector<size_t> sizes;
  int expected = 0;
  for (size_t r = 0; r < requests.size(); ++r) {
    EXPECT_EQ(requests[r].method, "POST");
    EXPECT_EQ(requests[r].target, "/batch/") << "trailing slashes of the host are dropped";
    EXPECT_EQ(requests[r].header("Content-Type"), "application/json");
    auto body = body_of(requests[r]);
    EXPECT_EQ(body["api_key"], "test-key");
    EXPECT_EQ(body["historical_migration"], false);
    sizes.push_back(body["batch"].size());
    for (size_t i = 0; i < body["batch"].size(); ++i) {
      const auto& element = body["batch"][i];
      EXPECT_EQ(element["event"], "e" + std::to_string(expected)) << "events keep their order";
      EXPECT_EQ(element["properties"]["n"], expected++);
      EXPECT_EQ(element["$distinct_id"], "install-1");
      EXPECT_EQ(element["api_key"], "test-key");
      EXPECT_EQ(element["uuid"].get<std::string>().size(), 36u);
      EXPECT_TRUE(element["timestamp"].is_string());
      // The person properties ride on the client's very first event only.
      const bool first = r == 0 && i == 0;
      EXPECT_EQ(element["properties"].contains("$set_once"), first);
      if (first) {
        EXPECT_EQ(element["properties"]["$set_once"], (nlohmann::json{{"os", "linux"}, {"locale", "de-DE"}}));
      }
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  runtime_.run(client->shutdown());
}

TEST_F(TelemetryClientTest, TheTimerPostsALoneEvent) {
  auto server = HttpTestServer::start(answer_ok);
  ASSERT_TRUE(server);
  ClientOptions options;
  options.tick = std::chrono::milliseconds(20);
  auto client = start(**server, options);
  ASSERT_TRUE(client->enqueue("lone", {}));
  ASSERT_TRUE(eventually([&] { return (*server)->request_count() == 1; }));
  ASSERT_TRUE(client->enqueue("second", {}));
  runtime_.run(client->shutdown());
  EXPECT_EQ((*server)->request_count(), 2u);
}

TEST_F(TelemetryClientTest, ShutdownPostsWhatIsQueuedThenEnds) {
  auto server = HttpTestServer::start(answer_ok);
  ASSERT_TRUE(server);
  auto client = start(**server);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->enqueue("e", {}));
  runtime_.run(client->shutdown());
  ASSERT_EQ((*server)->request_count(), 1u) << "the post is over when shutdown returns";
  EXPECT_EQ(body_of((*server)->requests()[0])["batch"].size(), 3u);
  EXPECT_FALSE(client->enqueue("late", {})) << "an ended client takes nothing";
}

TEST_F(TelemetryClientTest, ShutdownReturnsFromAHangingEndpointAndAbortsThePost) {
  auto& log = test_support::capture_log();
  log.take();
  auto server = HttpTestServer::start(hang);
  ASSERT_TRUE(server);
  auto options = manual();
  options.shutdown_wait = std::chrono::milliseconds(200);
  auto client = start(**server, options);
  ASSERT_TRUE(client->enqueue("e", {}));
  client->tick();
  ASSERT_TRUE(eventually([&] { return (*server)->request_count() == 1; }));
  runtime_.run(client->shutdown());
  // The endpoint still hangs: only the abort ends the post before its 30 s time-out.
  EXPECT_TRUE(eventually([&] { return log.count("[telemetry] Failed to flush batch to PostHog") == 1; }));
}

TEST_F(TelemetryClientTest, QueueBeyondTheLimitIsDroppedWithOneWarning) {
  auto& log = test_support::capture_log();
  log.take_entries();
  std::atomic<bool> release{false};
  std::atomic<int> seen{0};
  auto server = HttpTestServer::start([&](const HttpRequest&, HttpReply& reply) {
    ++seen;
    while (!release.load() && !reply.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    reply.send(200, {}, "{}");
  });
  ASSERT_TRUE(server);
  auto options = manual();
  options.batch_size = 1;
  options.queue_limit = 5;
  auto client = start(**server, options);
  ASSERT_TRUE(client->enqueue("first", {}));
  ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += client->enqueue("more", {}) ? 1 : 0;
  EXPECT_EQ(accepted, 5);
  release = true;
  ASSERT_TRUE(eventually([&] { return (*server)->request_count() == 6; }));
  runtime_.run(client->shutdown());
  size_t warnings = 0;
  for (auto& entry : log.take_entries()) {
    if (entry.message != "[telemetry] Event queue full, events dropped") continue;
    ++warnings;
    EXPECT_EQ(entry.fields["dropped"], "5");
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(TelemetryClientTest, FailedPostIsLoggedAndItsPersonPropertiesAreNotResent) {
  auto& log = test_support::capture_log();
  log.take();
  std::atomic<int> calls{0};
  auto server = HttpTestServer::start(
      [&](const HttpRequest&, HttpReply& reply) { reply.send(++calls == 1 ? 503 : 200, {}, "{}"); });
  ASSERT_TRUE(server);
  auto client = start(**server);
  ASSERT_TRUE(client->enqueue("a", {}));
  client->tick();
  ASSERT_TRUE(eventually([&] { return (*server)->request_count() == 1; }));
  ASSERT_TRUE(client->enqueue("b", {}));
  runtime_.run(client->shutdown());
  ASSERT_EQ((*server)->request_count(), 2u);
  EXPECT_FALSE(body_of((*server)->requests()[1])["batch"][0]["properties"].contains("$set_once"));
  EXPECT_EQ(log.count("[telemetry] Failed to flush batch to PostHog"), 1u);
}

TEST(TelemetryBatchTest, BadBytesBecomeReplacementCharacters) {
  std::vector<telemetry::client::PendingEvent> batch{{"ev\xff", {{"name", "a\xc3"}}, {}}};
  auto body = nlohmann::json::parse(telemetry::client::batch_body({"h", "k"}, "id", batch, nullptr));
  EXPECT_EQ(body["batch"][0]["event"], "ev\xEF\xBF\xBD");
  EXPECT_EQ(body["batch"][0]["properties"]["name"], "a\xEF\xBF\xBD");
  EXPECT_EQ(body["batch"][0]["timestamp"], "1970-01-01T00:00:00.000Z");
}

}  // namespace
