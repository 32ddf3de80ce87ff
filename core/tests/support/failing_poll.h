#pragma once
// A stand-in for poll() that fails with EINVAL, as the system's does on a bad request, while the
// test says so, and otherwise polls.

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "common/poll.h"

namespace test_support {

class FailingPoll {
 public:
  void fail(bool on) { failing_->store(on); }
  common::PollFunction function() const {
    return [failing = failing_](pollfd* fds, nfds_t count, int timeout_ms) {
      if (failing->load()) {
        errno = EINVAL;
        return -1;
      }
      return ::poll(fds, count, timeout_ms);
    };
  }

 private:
  std::shared_ptr<std::atomic<bool>> failing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace test_support
