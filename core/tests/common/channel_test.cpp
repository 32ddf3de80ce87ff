#include "common/channel.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace common {
namespace {

TEST(ChannelTest, ValuesArriveInOrderAndTheChannelClosesWithTheLastSender) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  tx.reset();
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  auto pending = rx.receive_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::holds_alternative<Timeout>(pending)) << "one sender is still alive";
  tx2.reset();
  EXPECT_TRUE(std::holds_alternative<Disconnected>(rx.receive_for(std::chrono::milliseconds(10))));
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  { auto gone = std::move(rx); }
  auto sent = tx.send(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "channel closed");
}

TEST(ChannelTest, AsyncReceiveWakesForValuesSentFromOtherThreads) {
  auto [tx, rx] = make_channel<int>();
  boost::asio::io_context io;
  auto received = boost::asio::co_spawn(
      io,
      [](Receiver<int>& rx) -> boost::asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await rx.async_receive()) got.push_back(*v);
        co_return got;
      }(rx),
      boost::asio::use_future);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  });
  io.run();
  producer.join();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(received.get(), expected);
}

TEST(BoundedChannelTest, TrySendRefusesBeyondCapacityAndSendWaitsForRoom) {
  auto [tx, rx] = make_bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "channel full");
  std::thread blocked([&tx = tx] { ASSERT_TRUE(tx.send(4)); });
  EXPECT_EQ(rx.receive(), 1);
  blocked.join();
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), 4) << "the waiting send lands after the values before it";
}

TEST(BoundedChannelTest, AWaitingSendEndsWhenTheReceiverGoes) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::thread blocked([&tx = tx] { EXPECT_EQ(tx.send(2).error(), "channel closed"); });
  { auto gone = std::move(rx); }
  blocked.join();
}

TEST(RendezvousChannelTest, AValuePassesOnlyToAWaitingReceiver) {
  auto [tx, rx] = make_bounded_channel<int>(0);
  auto nobody = tx.try_send(1);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "no receiver waiting");
  EXPECT_TRUE(std::holds_alternative<Timeout>(rx.receive_for(std::chrono::milliseconds(1))))
      << "a refused value must not wait for the next receive";
  std::thread receiver([&rx = rx] { EXPECT_EQ(rx.receive(), 2); });
  // Offers until the receiver is waiting; each refused offer is dropped.
  while (!tx.try_send(2)) std::this_thread::yield();
  receiver.join();
}

// A receiver woken for a value finds the channel free: the sender wakes it only once it has let
// go of the channel's locks, so each hand-off costs the receiver one wake-up. The sender runs at
// the lowest priority on the receiver's processor, so the receiver runs the moment it is woken,
// while a sender that woke it under a lock would still hold that lock.
TEST(RendezvousChannelTest, AWokenReceiverDoesNotWaitForTheSendersLock) {
  constexpr int kValues = 50;
  for (const bool either : {false, true}) {
    SCOPED_TRACE(either ? "receive_either" : "receive");
    auto [tx, rx] = make_bounded_channel<int>(0);
    auto [other_tx, other_rx] = make_channel<int>();
    cpu_set_t cpu;
    CPU_ZERO(&cpu);
    CPU_SET(sched_getcpu(), &cpu);
    std::atomic<bool> placed{true};
    long switches = 0;
    std::thread receiver([&, &rx = rx, &other_rx = other_rx] {
      if (pthread_setaffinity_np(pthread_self(), sizeof cpu, &cpu) != 0) placed = false;
      rusage before{};
      getrusage(RUSAGE_THREAD, &before);
      for (int i = 0; i < kValues; ++i) {
        if (either) {
          EXPECT_EQ(receive_either(rx, other_rx).index(), 0u);
        } else {
          EXPECT_EQ(rx.receive(), i);
        }
      }
      rusage after{};
      getrusage(RUSAGE_THREAD, &after);
      switches = after.ru_nvcsw - before.ru_nvcsw;
    });
    std::thread sender([&, &tx = tx] {
      const sched_param lowest{};
      if (pthread_setaffinity_np(pthread_self(), sizeof cpu, &cpu) != 0 ||
          pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest) != 0) {
        placed = false;
      }
      for (int sent = 0; sent < kValues;) {
        if (tx.try_send(sent)) {
          ++sent;
        } else {
          std::this_thread::yield();
        }
      }
    });
    sender.join();
    receiver.join();
    if (!placed) GTEST_SKIP() << "threads cannot be placed on one processor at the lowest priority here";
    EXPECT_LT(switches, kValues * 3 / 2) << "about one wake-up per value";
  }
}

TEST(ReceiveEitherTest, TakesFromBothAndReportsWhichChannelClosed) {
  auto [events_tx, events_rx] = make_bounded_channel<std::string>(4);
  auto [frames_tx, frames_rx] = make_bounded_channel<int>(0);
  ASSERT_TRUE(events_tx.try_send("a"));
  auto first = receive_either(frames_rx, events_rx);
  ASSERT_EQ(first.index(), 1u);
  EXPECT_EQ(std::get<1>(first), "a");

  std::thread sender([&frames_tx = frames_tx] {
    while (!frames_tx.try_send(7)) std::this_thread::yield();
  });
  auto frame = receive_either(frames_rx, events_rx);
  sender.join();
  ASSERT_EQ(frame.index(), 0u);
  EXPECT_EQ(std::get<0>(frame), 7);

  events_tx.reset();
  auto closed = receive_either(frames_rx, events_rx);
  ASSERT_EQ(closed.index(), 2u);
  EXPECT_EQ(std::get<2>(closed).which, 1);
}

}  // namespace
}  // namespace common
