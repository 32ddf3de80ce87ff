#pragma once
// How long a device still needs for what it was sent before it can take more.

#include <chrono>

namespace resource::controller {

struct Backlog {
  std::chrono::nanoseconds left{};
  // `left` is only the device's own count of bytes leaving at its rate: nothing waits in a queue
  // that could stall, so the device is idle once that time has passed, without being asked again.
  bool exact = false;

  bool busy() const { return left > std::chrono::nanoseconds::zero(); }
};

}  // namespace resource::controller
