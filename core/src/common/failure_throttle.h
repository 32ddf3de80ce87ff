#pragma once
// When a failure that repeats on every tick is reported: each distinct cause at once, then the same
// cause at most once per interval with the count of the occurrences held back since its last
// report. Causes are told apart by their first kCauseKeyBytes bytes and causes past a bound share
// one entry, so a stream of distinct texts, however long each, keeps little.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace common {

class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // How much of a cause's text is kept to tell it from others.
  static constexpr size_t kCauseKeyBytes = 1024;

  // `now` empty: the steady clock.
  FailureThrottle(Clock::duration interval, size_t max_causes, std::function<Clock::time_point()> now = {});

  // Whether this occurrence of `cause` is reported now: nothing while held back, else the number
  // of occurrences since the cause was last reported, this one included (0 the first time).
  std::optional<uint64_t> admit(std::string_view cause);

 private:
  struct Cause {
    Clock::time_point reported;
    uint64_t repeats = 0;
  };

  Clock::duration interval_;
  size_t max_causes_;
  std::function<Clock::time_point()> now_;
  std::map<std::string, Cause, std::less<>> causes_;
};

}  // namespace common
