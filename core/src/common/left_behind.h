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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace common {

// How long past its own time limits a call into plugin code is waited for before the thread that
// runs it is given up: every such call is cut at its limit, or at once by a stop, so one still
// running after this is stuck where no interrupt reaches.
inline constexpr std::chrono::milliseconds kStuckGrace{2000};

// One version of one plugin, and the port its instance drives.
struct PluginRef {
  std::string id;
  std::string version;
  // The port the instance keeps open (a controller's); a call stuck in it keeps it open too. Empty
  // for an instance that drives none.
  std::string port{};
};

// A call into plugin code: whose, which hook, and from when on it counts as stuck (its own time
// limit and the grace past its start).
struct PluginCall {
  std::shared_ptr<const PluginRef> plugin;  // never null
  std::string hook;
  std::chrono::steady_clock::time_point stuck_at;

  bool stuck(std::chrono::steady_clock::time_point now) const { return now >= stuck_at; }
};

// What a waiter asks about a thread it may give up on: whether it ended, and which call into
// plugin code it is making (see PluginCallScope).
class ThreadEnd {
 public:
  virtual ~ThreadEnd() = default;
  // Whether the thread took its very last step.
  virtual bool finished() const = 0;
  // The call into plugin code the thread is in now, if it marks its calls here.
  std::optional<PluginCall> plugin_call() const;

 protected:
  ThreadEnd() = default;
  // The end of a thread that is in `call` from its start to its end, wherever it is not in a call
  // it marks itself (see run_bounded).
  explicit ThreadEnd(std::optional<PluginCall> call) : call_(std::move(call)) {}

 private:
  friend class PluginCallScope;
  // Set by the thread itself, also through a shared end it sees as const.
  mutable std::mutex call_mutex_;
  mutable std::optional<PluginCall> call_;
};

// From now on the calling thread marks its calls into plugin code on `end` (null: nowhere). A
// thread that may be given up sets this to its own end first thing, and to null last.
void mark_plugin_calls_on(const ThreadEnd* end);

// Marks a call into plugin code on the thread's end while it lives (nothing when the thread marks
// nowhere); the call it interrupts, if any, is marked again afterwards.
class PluginCallScope {
 public:
  PluginCallScope(const std::shared_ptr<const PluginRef>& plugin, std::string_view hook,
                  std::chrono::steady_clock::duration limit, std::chrono::steady_clock::duration grace = kStuckGrace);
  ~PluginCallScope();
  PluginCallScope(const PluginCallScope&) = delete;
  PluginCallScope& operator=(const PluginCallScope&) = delete;

 private:
  const ThreadEnd* end_;
  std::optional<PluginCall> outer_;
};

// The end of a thread that has nothing else to tell: set once as its last step.
class FinishLatch final : public ThreadEnd {
 public:
  using Clock = std::chrono::steady_clock;

  FinishLatch() = default;
  explicit FinishLatch(std::optional<PluginCall> call) : ThreadEnd(std::move(call)) {}

  void finish();
  bool finished() const override;
  // Waits until the thread finished or `deadline` passed; true when it finished.
  bool wait_until(Clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool finished_ = false;
};

// What leave() tells about the thread it took.
struct LeftThread {
  // The call into plugin code the thread is stuck in, when it marked one.
  std::optional<PluginCall> call;
  // That call's plugin was not held before: from now on it is (see holds()).
  bool newly_held = false;
};

// The threads given up on in one process, and the plugins they hold. The same code started again
// would most likely get stuck in the same call, one more thread each time, so a version of a
// plugin with a thread left behind in it is held: its owners do not start it again while that
// thread runs (in practice until the process ends), and another version of it starts as usual.
class LeftBehindThreads {
 public:
  // Detaches `thread` (when it is joinable) and counts it until `end` says it finished; the call
  // `end` marks now holds its plugin, or else `unmarked`: a call the caller knows the thread to be
  // in, or about to make, though it marked none.
  LeftThread leave(std::thread& thread, std::shared_ptr<const ThreadEnd> end,
                   std::optional<PluginCall> unmarked = std::nullopt);
  // Threads given up on that still run.
  size_t running() const;
  // Whether a thread left behind in that version of the plugin still runs.
  bool holds(std::string_view id, std::string_view version) const;
  // The call of a thread left behind that still runs and keeps `port` open, if any: nothing else
  // can open that port until the thread ends.
  std::optional<PluginCall> holding_port(std::string_view port) const;

 private:
  struct Left {
    std::shared_ptr<const ThreadEnd> end;
    std::optional<PluginCall> call;
  };
  bool holds_locked(std::string_view id, std::string_view version) const;

  mutable std::mutex mutex_;
  std::vector<Left> threads_;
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

struct BoundedRun {
  bool finished = true;  // the job returned in time
  LeftThread left;       // otherwise: what leave() told of its thread
};

// Runs `job` on a thread of its own and waits until it has returned or `limit` has passed; a job
// still running then is left behind in `left_behind`. The thread marks its plugin calls (see
// PluginCallScope). A job that does the work of one plugin names it with `plugin` and `hook`: its
// thread is in that call from before it starts until it ends, so wherever it is given up (before
// its first call, between two, after the last) it holds that version of the plugin and its port.
// When no thread can be started the job runs on the caller's thread. The job owns what it uses and
// does not throw.
BoundedRun run_bounded(std::function<void()> job, std::chrono::steady_clock::duration limit,
                       LeftBehindThreads& left_behind, std::shared_ptr<const PluginRef> plugin = nullptr,
                       std::string_view hook = {});
// The same, waiting until `deadline` as the job moves it on.
BoundedRun run_bounded(std::function<void()> job, const GiveUpDeadline& deadline, LeftBehindThreads& left_behind,
                       std::shared_ptr<const PluginRef> plugin = nullptr, std::string_view hook = {});

}  // namespace common
