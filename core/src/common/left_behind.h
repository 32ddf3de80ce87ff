#pragma once
// Threads whose end is waited for only so long. A thread stuck in one long call that no interrupt
// reaches (a C function that backtracks for minutes, a Lua finalizer that loops) is given up on
// once its bound has passed: it is detached and counted here, and the caller goes on. What such a
// thread uses it must own through shared ownership, so nothing is freed under it; the process's
// own services it cannot own, so while one still runs the process ends without tearing them down.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

// How long past its own time limits a call into plugin code is waited for before the thread that
// runs it is given up: every such call is cut at its limit, or at once by a stop, so one still
// running after this is stuck where no interrupt reaches.
inline constexpr std::chrono::milliseconds kStuckGrace{2000};

// What a waiter asks about a thread it may give up on.
class ThreadEnd {
 public:
  virtual ~ThreadEnd() = default;
  // Whether the thread took its very last step.
  virtual bool finished() const = 0;
};

// The end of a thread that has nothing else to tell: set once as its last step.
class FinishLatch final : public ThreadEnd {
 public:
  using Clock = std::chrono::steady_clock;

  void finish();
  bool finished() const override;
  // Waits until the thread finished or `deadline` passed; true when it finished.
  bool wait_until(Clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool finished_ = false;
};

// The threads given up on in one process.
class LeftBehindThreads {
 public:
  // Detaches `thread` (when it is joinable) and counts it until `end` says it finished.
  void leave(std::thread& thread, std::shared_ptr<const ThreadEnd> end);
  // Threads given up on that still run.
  size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const ThreadEnd>> threads_;
};

// The instant at which a waiter gives up on a thread that makes bounded calls one after another.
// The thread moves it on as each call begins, to that call's own limit and the grace, so it is
// given up once one call has outlasted both, however many calls it makes in all.
class GiveUpDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GiveUpDeadline(Clock::time_point first);
  // Moves the instant on to `at`, unless it is later already.
  void extend_to(Clock::time_point at);
  Clock::time_point get() const;

 private:
  std::atomic<Clock::rep> ticks_;
};

// Runs `job` on a thread of its own and waits until it has returned or `limit` has passed; a job
// still running then is left behind in `left_behind`. True when the job returned in time. When no
// thread can be started the job runs on the caller's thread. The job owns what it uses and does
// not throw.
bool run_bounded(std::function<void()> job, std::chrono::steady_clock::duration limit, LeftBehindThreads& left_behind);
// The same, waiting until `deadline` as the job moves it on.
bool run_bounded(std::function<void()> job, const GiveUpDeadline& deadline, LeftBehindThreads& left_behind);

}  // namespace common
