// The lock around a controller: holders take turns, and a holder that keeps it past its limit
// (stuck in a call no interrupt reaches) leaves the controller refused instead of blocking every
// later user for good.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "resource/controller/controller.h"
#include "support/fake_controller.h"
#include "support/hang_guard.h"

namespace resource::controller {
namespace {

using namespace std::chrono_literals;

LockedController make_locked(std::chrono::milliseconds stuck_after) {
  return LockedController(
      std::make_unique<test_support::FakeController>(std::make_shared<test_support::FakeControllerState>()),
      stuck_after);
}

// Takes the lock on a thread of its own and keeps it until let go.
class Holder {
 public:
  explicit Holder(LockedController& locked)
      : thread_([&locked, this] {
          auto guard = locked.lock();
          EXPECT_TRUE(guard.has_value());
          holding_.set_value();
          release_.get_future().wait();
        }) {
    holding_.get_future().wait();
  }
  ~Holder() {
    let_go();
    thread_.join();
  }
  void let_go() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> holding_;
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

std::future<bool> waiter(LockedController& locked) {
  return std::async(std::launch::async, [&locked] { return locked.lock().has_value(); });
}

TEST(LockedControllerTest, AWaiterGetsTheLockOnceTheHolderLetsGo) {
  auto locked = make_locked(test_support::kHangGuard);
  Holder holder(locked);
  auto waiting = waiter(locked);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "the waiter did not wait for the holder";
  holder.let_go();
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(locked.stuck());
}

TEST(LockedControllerTest, AHolderPastItsLimitLeavesTheControllerStuck) {
  auto locked = make_locked(100ms);
  Holder holder(locked);
  // Both wait, then both are refused once the holder has kept the lock past its limit.
  auto first = waiter(locked);
  auto second = waiter(locked);
  ASSERT_EQ(first.wait_for(test_support::kHangGuard), std::future_status::ready)
      << "a waiter waited for the stuck holder for good";
  ASSERT_EQ(second.wait_for(test_support::kHangGuard), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(locked.stuck());
  // The holder's call returns at last: the controller stays given up.
  holder.let_go();
  EXPECT_FALSE(locked.lock().has_value());
}

}  // namespace
}  // namespace resource::controller
