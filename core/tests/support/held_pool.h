#pragma once
// A pool for the server's blocking methods that runs nothing until the test releases it: a
// blocking request sent meanwhile is read and then waits, as a slow one would, for as long as
// the test needs.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

namespace test_support {

class HeldPool {
 public:
  explicit HeldPool(int threads = 1) : pool_(threads) {
    for (int i = 0; i < threads; ++i) boost::asio::post(pool_, [released = released_] { released.wait(); });
  }
  ~HeldPool() {
    release();
    pool_.join();
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  boost::asio::any_io_executor executor() { return pool_.get_executor(); }
  void release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_flag_{false};
  boost::asio::thread_pool pool_;
};

}  // namespace test_support
