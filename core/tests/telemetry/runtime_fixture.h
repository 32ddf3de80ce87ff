#pragma once
// A small asynchronous runtime for telemetry tests: worker threads and a blocking pool, stopped
// and joined at destruction.

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include "support/eventually.h"

namespace telemetry_test {

class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
      threads_.emplace_back([this] { blocking_.run(); });
    }
  }
  ~Runtime() {
    io_work_.reset();
    blocking_work_.reset();
    io_.stop();
    blocking_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }

  // Runs an awaitable on the runtime and waits for it.
  template <class Awaitable>
  void run(Awaitable awaitable) {
    boost::asio::co_spawn(io_, std::move(awaitable), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::io_context blocking_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_work_{io_.get_executor()};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> blocking_work_{blocking_.get_executor()};
  std::vector<std::thread> threads_;
};

using test_support::eventually;

}  // namespace telemetry_test
