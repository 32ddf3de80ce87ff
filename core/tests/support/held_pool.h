#pragma once
// A pool for the server's blocking methods that runs nothing while the test holds it: a blocking
// request sent meanwhile is read and then waits, as a slow one would, for as long as the test
// needs. Held from the start; held again by hold() once released.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <optional>

namespace test_support {

class HeldPool {
 public:
  HeldPool() { hold(); }
  ~HeldPool() {
    release();
    pool_.join();
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  boost::asio::any_io_executor executor() { return pool_.get_executor(); }
  // Call from the test's thread only.
  void hold() {
    if (release_) return;
    release_.emplace();
    boost::asio::post(pool_, [held = release_->get_future()] { held.wait(); });
  }
  void release() {
    if (!release_) return;
    release_->set_value();
    release_.reset();
  }

 private:
  std::optional<std::promise<void>> release_;
  boost::asio::thread_pool pool_{1};
};

}  // namespace test_support
