#include "common/left_behind.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace common {

void FinishLatch::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

bool FinishLatch::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool FinishLatch::wait_until(Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return finished_; });
}

namespace {

thread_local const ThreadEnd* t_marked_end = nullptr;

}  // namespace

std::optional<PluginCall> ThreadEnd::plugin_call() const {
  std::lock_guard lock(call_mutex_);
  return call_;
}

void mark_plugin_calls_on(const ThreadEnd* end) { t_marked_end = end; }

PluginCallScope::PluginCallScope(const std::shared_ptr<const PluginRef>& plugin, std::string_view hook,
                                 std::chrono::steady_clock::duration limit, std::chrono::steady_clock::duration grace)
    : end_(plugin ? t_marked_end : nullptr) {
  if (end_ == nullptr) return;
  PluginCall call{plugin, std::string(hook), std::chrono::steady_clock::now() + limit + grace};
  std::lock_guard lock(end_->call_mutex_);
  outer_ = std::exchange(end_->call_, std::move(call));
}

PluginCallScope::~PluginCallScope() {
  if (end_ == nullptr) return;
  std::lock_guard lock(end_->call_mutex_);
  end_->call_ = std::move(outer_);
}

LeftThread LeftBehindThreads::leave(std::thread& thread, std::shared_ptr<const ThreadEnd> end,
                                    std::optional<PluginCall> unmarked) {
  if (thread.joinable()) thread.detach();
  LeftThread left{end->plugin_call(), false};
  if (!left.call) left.call = std::move(unmarked);
  std::lock_guard lock(mutex_);
  std::erase_if(threads_, [](const auto& other) { return other.end->finished(); });
  if (left.call) left.newly_held = !holds_locked(left.call->plugin->id, left.call->plugin->version);
  threads_.push_back(Left{std::move(end), left.call});
  return left;
}

size_t LeftBehindThreads::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(threads_.begin(), threads_.end(), [](const auto& left) { return !left.end->finished(); }));
}

bool LeftBehindThreads::holds(std::string_view id, std::string_view version) const {
  std::lock_guard lock(mutex_);
  return holds_locked(id, version);
}

std::optional<PluginCall> LeftBehindThreads::holding_port(std::string_view port) const {
  if (port.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& left : threads_) {
    if (left.call && left.call->plugin->port == port && !left.end->finished()) return left.call;
  }
  return std::nullopt;
}

bool LeftBehindThreads::holds_locked(std::string_view id, std::string_view version) const {
  return std::any_of(threads_.begin(), threads_.end(), [&](const auto& left) {
    return left.call && left.call->plugin->id == id && left.call->plugin->version == version && !left.end->finished();
  });
}

GiveUpDeadline::GiveUpDeadline(Clock::time_point first) : ticks_(first.time_since_epoch().count()) {}

void GiveUpDeadline::extend_to(Clock::time_point at) {
  const auto ticks = at.time_since_epoch().count();
  auto current = ticks_.load();
  while (current < ticks && !ticks_.compare_exchange_weak(current, ticks)) {
  }
}

GiveUpDeadline::Clock::time_point GiveUpDeadline::get() const {
  return Clock::time_point(Clock::duration(ticks_.load()));
}

BoundedRun run_bounded(std::function<void()> job, std::chrono::steady_clock::duration limit,
                       LeftBehindThreads& left_behind, std::shared_ptr<const PluginRef> plugin, std::string_view hook) {
  return run_bounded(std::move(job), GiveUpDeadline(std::chrono::steady_clock::now() + limit), left_behind,
                     std::move(plugin), hook);
}

BoundedRun run_bounded(std::function<void()> job, const GiveUpDeadline& deadline, LeftBehindThreads& left_behind,
                       std::shared_ptr<const PluginRef> plugin, std::string_view hook) {
  // Marked before the thread exists: however soon it is given up, it holds what the job drives.
  std::optional<PluginCall> whole;
  if (plugin) whole = PluginCall{std::move(plugin), std::string(hook), deadline.get()};
  auto end = std::make_shared<FinishLatch>(std::move(whole));
  auto owned = std::make_shared<std::function<void()>>(std::move(job));
  std::thread thread;
  try {
    thread = std::thread([owned, end] {
      mark_plugin_calls_on(end.get());
      (*owned)();
      // What the job holds goes before the end is told.
      *owned = nullptr;
      mark_plugin_calls_on(nullptr);
      end->finish();
    });
  } catch (const std::system_error&) {
    (*owned)();
    return {};
  }
  for (auto at = deadline.get();; at = deadline.get()) {
    if (end->wait_until(at)) {
      thread.join();
      return {};
    }
    // Not moved on while this waited: the job is past it.
    if (deadline.get() <= at) break;
  }
  return {false, left_behind.leave(thread, std::move(end))};
}

}  // namespace common
