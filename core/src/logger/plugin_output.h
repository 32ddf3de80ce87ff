#pragma once
// The bound on what plugins write to the log. It applies before a line is written anywhere, so
// core.log and standard error get the same stream, and a plugin that prints without pause can
// neither fill a disk through a redirected standard error nor rotate Core's own lines out of
// core.log:
// - every text of a plugin's record (its message and its text fields) longer than max_text_bytes
//   is cut there, at a character boundary, and says how many bytes were cut;
// - each plugin writes at most bytes_per_second on average, in bursts of at most one second's
//   worth; a line beyond that is left out and counted, and the count is reported before the
//   plugin's next line that is written (or at the next flush).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logger {

struct PluginOutputLimits {
  using Clock = std::chrono::steady_clock;

  size_t max_text_bytes = 8 * 1024;
  uint64_t bytes_per_second = 256 * 1024;
  // Empty: the steady clock.
  std::function<Clock::time_point()> now;
};

class PluginOutputBound {
 public:
  using Clock = PluginOutputLimits::Clock;

  explicit PluginOutputBound(PluginOutputLimits limits);

  // `text` as a plugin's record carries it: unchanged, or its first max_text_bytes (less the end
  // of a cut character) followed by " [... <n> bytes cut]".
  std::string cut(std::string_view text) const;

  // Whether a line of `bytes` written for `plugin` goes out now; it is then taken from the
  // plugin's budget. When it goes: the number of the plugin's lines left out before it and not
  // reported yet.
  std::optional<uint64_t> admit(std::string_view plugin, size_t bytes);
  // Takes `bytes` from the plugin's budget even when that leaves it short (the report of its
  // left-out lines is part of its output).
  void charge(std::string_view plugin, size_t bytes);
  // The plugins with left-out lines not reported yet, with their counts; they count as reported.
  std::vector<std::pair<std::string, uint64_t>> take_unreported();

 private:
  struct Budget {
    double bytes = 0;  // may fall below zero through charge
    Clock::time_point refilled;
    uint64_t dropped = 0;
  };

  Clock::time_point now() const;
  // The plugin's budget, refilled for the time since its last refill.
  Budget& refilled(std::string_view plugin);

  PluginOutputLimits limits_;
  std::mutex mutex_;
  std::map<std::string, Budget, std::less<>> budgets_;
};

}  // namespace logger
