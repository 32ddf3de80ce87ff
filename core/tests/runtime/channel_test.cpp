#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace runtime {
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

}  // namespace
}  // namespace runtime
