#pragma once
// The waits of a loop that tries something again while it fails (a bus to connect to, a monitor
// to restart, a wait that errs): the first wait, doubled after each further failure up to a bound,
// and the first again once an attempt works. It also tells where an outage begins and ends, so
// that the loop logs each outage once rather than each attempt.

#include <algorithm>
#include <chrono>
#include <utility>

namespace common {

class Backoff {
 public:
  // With `first` equal to `max`, a fixed pause.
  constexpr Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(std::max(first, max)), next_(first) {}

  struct Failure {
    std::chrono::milliseconds delay;  // the wait before the next attempt
    bool began_outage;                // the first failure since the last success
  };

  Failure failed() {
    Failure failure{next_, !failing_};
    failing_ = true;
    next_ = std::min(next_ * 2, max_);
    return failure;
  }

  // An attempt worked; true when it ended an outage.
  bool succeeded() {
    next_ = first_;
    return std::exchange(failing_, false);
  }

  bool failing() const { return failing_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_;
  bool failing_ = false;
};

}  // namespace common
