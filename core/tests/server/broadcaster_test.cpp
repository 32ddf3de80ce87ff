#include "server/broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "manager/devices.h"
#include "manager/runner/ops.h"
#include "support/fake_devices.h"
#include "support/hang_guard.h"
#include "support/temp_dir.h"

namespace {

using server::broadcaster::Broadcaster;
using server::broadcaster::Frame;
using server::broadcaster::Lagged;
using server::broadcaster::Received;

std::string text_of(const std::optional<Received>& item) {
  if (!item) return "<none>";
  if (auto* frame = std::get_if<Frame>(&*item)) return **frame;
  if (auto* lag = std::get_if<Lagged>(&*item)) return "lagged " + std::to_string(lag->missed);
  return "<closed>";
}

TEST(BroadcasterTest, EventFrameIsCompactAndSorted) {
  EXPECT_EQ(server::broadcaster::build_event_frame("devices-changed", nlohmann::json::array()),
            R"({"jsonrpc":"2.0","method":"event","params":{"data":[],"event":"devices-changed"}})");
  EXPECT_EQ(server::broadcaster::build_event_frame("x", {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}),
            R"({"jsonrpc":"2.0","method":"event","params":{"data":{"a":{"c":3,"d":2},"b":1},"event":"x"}})");
}

TEST(BroadcasterTest, PreEncodedPayloadGivesTheSameFrame) {
  const nlohmann::json payload = {{"port", "a\"b"}, {"colors", {{{"b", 1}, {"g", 2}, {"r", 3}}}}};
  EXPECT_EQ(server::broadcaster::build_encoded_event_frame("device-led-update", payload.dump()),
            server::broadcaster::build_event_frame("device-led-update", payload));
}

TEST(BroadcasterTest, ReceiversSeeOnlyFramesSentAfterSubscribing) {
  boost::asio::io_context io;
  Broadcaster broadcaster(1024);
  broadcaster.emit("before", nullptr);  // nobody listens: dropped
  auto first = broadcaster.subscribe(io.get_executor());
  broadcaster.emit("one", 1);
  auto second = broadcaster.subscribe(io.get_executor());
  broadcaster.emit("two", 2);

  EXPECT_EQ(text_of(first->try_next()), R"({"jsonrpc":"2.0","method":"event","params":{"data":1,"event":"one"}})");
  EXPECT_EQ(text_of(first->try_next()), R"({"jsonrpc":"2.0","method":"event","params":{"data":2,"event":"two"}})");
  EXPECT_FALSE(first->try_next());
  EXPECT_EQ(text_of(second->try_next()), R"({"jsonrpc":"2.0","method":"event","params":{"data":2,"event":"two"}})");
  EXPECT_FALSE(second->try_next());
  EXPECT_EQ(broadcaster.receiver_count(), 2u);
  second.reset();
  EXPECT_EQ(broadcaster.receiver_count(), 1u);
}

TEST(BroadcasterTest, SlowReceiverIsToldWhatItMissedAndGetsTheNewestFrames) {
  boost::asio::io_context io;
  Broadcaster broadcaster(1000);  // rounded up to 1024
  EXPECT_EQ(broadcaster.capacity(), 1024u);
  auto receiver = broadcaster.subscribe(io.get_executor());
  for (int i = 0; i < 1024 + 10; ++i) broadcaster.send_frame(std::to_string(i));
  EXPECT_EQ(text_of(receiver->try_next()), "lagged 10");
  for (int i = 10; i < 1024 + 10; ++i) ASSERT_EQ(text_of(receiver->try_next()), std::to_string(i));
  EXPECT_FALSE(receiver->try_next());
}

// A receiver that takes only some events reads only those, and falls behind only on them: a flood
// of other events neither fills its share of the ring nor counts as missed.
TEST(BroadcasterTest, FilteredReceiverTakesItsEventsAndMissesOnlyThose) {
  boost::asio::io_context io;
  Broadcaster broadcaster(4);
  auto everything = broadcaster.subscribe(io.get_executor());
  auto topics = broadcaster.subscribe(io.get_executor(), [](std::string_view event) { return event == "topic"; });
  auto frame = [](const char* event, int data) { return server::broadcaster::build_event_frame(event, data); };

  for (int i = 0; i < 10; ++i) broadcaster.emit_encoded("device-led-update", std::to_string(i));
  broadcaster.emit("topic", 1);
  EXPECT_EQ(text_of(topics->try_next()), frame("topic", 1));
  EXPECT_FALSE(topics->try_next());
  EXPECT_EQ(text_of(everything->try_next()), "lagged 7");

  // Six of its events among others while it reads nothing: the ring holds its last two.
  for (int i = 2; i <= 7; ++i) {
    broadcaster.emit("topic", i);
    broadcaster.emit("other", i);
  }
  EXPECT_EQ(text_of(topics->try_next()), "lagged 4");
  EXPECT_EQ(text_of(topics->try_next()), frame("topic", 6));
  EXPECT_EQ(text_of(topics->try_next()), frame("topic", 7));
  EXPECT_FALSE(topics->try_next());

  // A name the frame spells escaped is still matched as written.
  auto odd = broadcaster.subscribe(io.get_executor(), [](std::string_view event) { return event == "a\"b"; });
  broadcaster.emit("a\"b", 1);
  EXPECT_EQ(text_of(odd->try_next()), frame("a\"b", 1));
}

// A frame is held only until every receiver has read it, not for as long as its slot stays unused.
TEST(BroadcasterTest, FrameIsLetGoOnceEveryReceiverReadIt) {
  boost::asio::io_context io;
  Broadcaster broadcaster(8);
  auto first = broadcaster.subscribe(io.get_executor());
  auto second = broadcaster.subscribe(io.get_executor());
  auto topics = broadcaster.subscribe(io.get_executor(), [](std::string_view event) { return event == "topic"; });
  broadcaster.emit("frame", 1);
  std::weak_ptr<const std::string> sent;
  {
    auto item = first->try_next();
    ASSERT_TRUE(item && std::holds_alternative<Frame>(*item));
    sent = std::get<Frame>(*item);
  }
  EXPECT_FALSE(sent.expired()) << "the second receiver has not read it yet";
  EXPECT_EQ(text_of(second->try_next()), server::broadcaster::build_event_frame("frame", 1));
  EXPECT_TRUE(sent.expired()) << "read by all who take it";

  // A receiver that goes away unread no longer holds frames back.
  broadcaster.emit("frame", 2);
  ASSERT_TRUE(first->try_next());
  auto item = second->try_next();
  ASSERT_TRUE(item);
  sent = std::get<Frame>(*item);
  item.reset();
  broadcaster.emit("frame", 3);
  std::weak_ptr<const std::string> unread;
  {
    auto taken = first->try_next();
    ASSERT_TRUE(taken);
    unread = std::get<Frame>(*taken);
  }
  EXPECT_TRUE(sent.expired());
  EXPECT_FALSE(unread.expired());
  second.reset();
  EXPECT_TRUE(unread.expired());
  EXPECT_FALSE(topics->try_next());
}

// A payload written in place is written only for a receiver that takes its event, and gives the
// frame the pre-encoded path gives.
TEST(BroadcasterTest, WrittenPayloadIsWrittenOnlyWhenItsEventIsTaken) {
  boost::asio::io_context io;
  Broadcaster broadcaster(8);
  int writes = 0;
  auto write = [&writes](std::string& out) {
    ++writes;
    out += R"({"port":"p"})";
  };
  broadcaster.emit_written("device-led-update", 16, write);
  EXPECT_EQ(writes, 0) << "no receiver";
  auto topics = broadcaster.subscribe(io.get_executor(), [](std::string_view event) { return event == "topic"; });
  broadcaster.emit_written("device-led-update", 16, write);
  EXPECT_EQ(writes, 0) << "only a receiver of other events";

  auto everything = broadcaster.subscribe(io.get_executor());
  broadcaster.emit_written("device-led-update", 0, write);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(text_of(everything->try_next()),
            server::broadcaster::build_encoded_event_frame("device-led-update", R"({"port":"p"})"));
  EXPECT_FALSE(topics->try_next());
  broadcaster.emit_written("a\"b", 0, [](std::string& out) { out += "1"; });
  EXPECT_EQ(text_of(everything->try_next()), server::broadcaster::build_event_frame("a\"b", 1));
}

// Texts written in place are used again, but never while anyone still holds their frame.
TEST(BroadcasterTest, WrittenFrameTextIsReusedOnlyOnceLetGo) {
  boost::asio::io_context io;
  Broadcaster broadcaster(8);
  auto receiver = broadcaster.subscribe(io.get_executor());
  auto emit_and_take = [&](const std::string& payload) {
    broadcaster.emit_written("device-led-update", 0, [&payload](std::string& out) { out += payload; });
    auto item = receiver->try_next();
    return item ? std::get<Frame>(*item) : Frame{};
  };

  Frame first = emit_and_take("1");
  Frame second = emit_and_take("2");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(*first, server::broadcaster::build_encoded_event_frame("device-led-update", "1")) << "overwritten";
  const std::string* first_text = first.get();
  first.reset();
  Frame third = emit_and_take("3");
  EXPECT_EQ(third.get(), first_text) << "the text let go is used again";
  EXPECT_EQ(*third, server::broadcaster::build_encoded_event_frame("device-led-update", "3"));
  EXPECT_EQ(*second, server::broadcaster::build_encoded_event_frame("device-led-update", "2"));
}

// Reads every frame into `seen` until the broadcaster closes, keeping `count` (when given) up to
// date for other threads; owns its receiver, so the receiver goes when its context tears the task
// down.
boost::asio::awaitable<void> read_all(std::unique_ptr<server::broadcaster::Receiver> receiver,
                                      std::vector<std::string>& seen, std::atomic<size_t>* count = nullptr) {
  for (;;) {
    auto item = co_await receiver->next();
    if (std::holds_alternative<server::broadcaster::Closed>(item)) co_return;
    seen.push_back(text_of(item));
    if (count) count->store(seen.size());
  }
}

TEST(BroadcasterTest, WaitingReceiverWakesForFramesFromOtherThreadsAndOnClose) {
  boost::asio::io_context io;
  auto broadcaster = std::make_unique<Broadcaster>(4);
  std::vector<std::string> seen;
  boost::asio::co_spawn(io, read_all(broadcaster->subscribe(io.get_executor()), seen), boost::asio::detached);
  std::thread sender([&] {
    broadcaster->send_frame("a");
    broadcaster->send_frame("b");
  });
  sender.join();
  io.run_for(std::chrono::milliseconds(50));
  broadcaster.reset();  // the end of the channel
  io.restart();
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// At shutdown the runtime's context is torn down while threads of Core's own (the process and
// media watchers) still emit: once closed, the broadcaster wakes nothing on that context, not even
// a receiver that the teardown has not reached yet.
TEST(BroadcasterTest, OnceClosedNoFrameReachesAContextBeingTornDown) {
  // Its services shut down (pending waits dropped) before it goes, as in the context's end.
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::shutdown;
  } io;
  Broadcaster broadcaster(16);
  auto receiver = broadcaster.subscribe(io.get_executor());
  boost::asio::co_spawn(
      io, [&receiver]() -> boost::asio::awaitable<void> { co_await receiver->next(); }, boost::asio::detached);
  io.poll();  // waits for a frame
  broadcaster.close();
  io.shutdown();

  broadcaster.send_frame("late");
  EXPECT_EQ(text_of(receiver->try_next()), "<closed>");
  receiver.reset();
}

std::string led_frame(const std::string& payload) {
  return server::broadcaster::build_encoded_event_frame("device-led-update", payload);
}

void emit_led(Broadcaster& broadcaster, const std::string& payload) {
  broadcaster.emit_written("device-led-update", 0, [&payload](std::string& out) { out += payload; });
}

TEST(BroadcasterTest, PacedFramesWaitForTheFlushAndAnyOtherEventTakesThemAlong) {
  boost::asio::io_context io;
  Broadcaster broadcaster(64);
  // A period so long that no flush comes due while the test looks.
  broadcaster.pace_written_events(io.get_executor(), std::chrono::seconds(80));
  std::vector<std::string> seen;
  boost::asio::co_spawn(io, read_all(broadcaster.subscribe(io.get_executor()), seen), boost::asio::detached);
  io.poll();

  for (int i = 0; i < 3; ++i) emit_led(broadcaster, std::to_string(i));
  io.poll();
  EXPECT_TRUE(seen.empty()) << "frames are held for the flush";

  broadcaster.emit("devices-changed", 1);
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{led_frame("0"), led_frame("1"), led_frame("2"),
                                            server::broadcaster::build_event_frame("devices-changed", 1)}));
}

// Frames from several threads, in bursts with quiet spells between them in which the flushing
// stops: each reaches the receiver without any other event, in its thread's order.
TEST(BroadcasterTest, PacedFramesAllArriveAcrossQuietSpellsAndConcurrentSenders) {
  constexpr int kThreads = 4;
  constexpr int kBursts = 12;
  constexpr int kPerBurst = 5;
  constexpr auto kPeriod = std::chrono::milliseconds(8);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  Broadcaster broadcaster(1024);
  broadcaster.pace_written_events(io.get_executor(), kPeriod);
  std::vector<std::string> seen;
  std::atomic<size_t> count{0};
  boost::asio::co_spawn(io, read_all(broadcaster.subscribe(io.get_executor()), seen, &count), boost::asio::detached);
  std::thread runtime([&io] { io.run(); });

  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&broadcaster, t, kPeriod] {
      for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kPerBurst; ++i) emit_led(broadcaster, std::to_string(t * 1000 + burst * kPerBurst + i));
        // From no pause to several periods, so the flushing stops and starts again.
        std::this_thread::sleep_for(kPeriod * ((burst * 7 + t * 3) % 5));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const size_t total = kThreads * kBursts * kPerBurst;
  const auto give_up = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (count.load() < total && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  io.stop();
  runtime.join();

  ASSERT_EQ(seen.size(), total) << "a frame was left held";
  std::vector<int> last(kThreads, -1);
  for (const auto& frame : seen) {
    const size_t at = frame.find(R"("data":)") + 7;
    const int value = std::stoi(frame.substr(at));
    const int thread = value / 1000;
    EXPECT_GT(value % 1000, last[thread]) << "out of its thread's order";
    last[thread] = value % 1000;
  }
}

// The runtime is torn down while frames are held and the flush is due; the device threads'
// frames after that reach no stale task.
TEST(BroadcasterTest, PacingEndsWithItsContextAndLaterFramesDoNotReachIt) {
  Broadcaster broadcaster(16);
  std::vector<std::string> seen;
  {
    boost::asio::io_context io;
    broadcaster.pace_written_events(io.get_executor(), std::chrono::seconds(80));
    boost::asio::co_spawn(io, read_all(broadcaster.subscribe(io.get_executor()), seen), boost::asio::detached);
    io.poll();
    emit_led(broadcaster, "1");
    io.poll();  // the pacer waits for its first flush
  }
  EXPECT_EQ(broadcaster.receiver_count(), 0u);
  EXPECT_TRUE(seen.empty());

  // Without a pacer a frame wakes its receiver at once again.
  boost::asio::io_context late;
  std::vector<std::string> seen_late;
  boost::asio::co_spawn(late, read_all(broadcaster.subscribe(late.get_executor()), seen_late), boost::asio::detached);
  late.poll();
  emit_led(broadcaster, "2");
  late.poll();
  EXPECT_EQ(seen_late, std::vector<std::string>{led_frame("2")});
}

TEST(BroadcasterTest, DevicesChangedCarriesTheDeviceList) {
  boost::asio::io_context io;
  Broadcaster broadcaster(8);
  auto receiver = broadcaster.subscribe(io.get_executor());
  test_support::TempDir dir;
  manager::DeviceManager devices({dir.path(), true});
  test_support::attach_fake(devices, test_support::fake_state("COM1", {test_support::linear_output("o", 10)}));
  manager::emit_devices_changed(devices, broadcaster);
  const nlohmann::json expected = {{"jsonrpc", "2.0"},
                                   {"method", "event"},
                                   {"params", {{"data", devices.list_devices()}, {"event", "devices-changed"}}}};
  ASSERT_EQ(devices.list_devices().size(), 1u);
  EXPECT_EQ(text_of(receiver->try_next()), expected.dump());
}

}  // namespace
