#include "common/left_behind.h"

#include <algorithm>
#include <system_error>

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

void LeftBehindThreads::leave(std::thread& thread, std::shared_ptr<const ThreadEnd> end) {
  if (thread.joinable()) thread.detach();
  std::lock_guard lock(mutex_);
  std::erase_if(threads_, [](const auto& left) { return left->finished(); });
  threads_.push_back(std::move(end));
}

size_t LeftBehindThreads::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(threads_.begin(), threads_.end(), [](const auto& left) { return !left->finished(); }));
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

bool run_bounded(std::function<void()> job, std::chrono::steady_clock::duration limit, LeftBehindThreads& left_behind) {
  return run_bounded(std::move(job), GiveUpDeadline(std::chrono::steady_clock::now() + limit), left_behind);
}

bool run_bounded(std::function<void()> job, const GiveUpDeadline& deadline, LeftBehindThreads& left_behind) {
  auto end = std::make_shared<FinishLatch>();
  auto owned = std::make_shared<std::function<void()>>(std::move(job));
  std::thread thread;
  try {
    thread = std::thread([owned, end] {
      (*owned)();
      // What the job holds goes before the end is told.
      *owned = nullptr;
      end->finish();
    });
  } catch (const std::system_error&) {
    (*owned)();
    return true;
  }
  for (auto at = deadline.get();; at = deadline.get()) {
    if (end->wait_until(at)) {
      thread.join();
      return true;
    }
    // Not moved on while this waited: the job is past it.
    if (deadline.get() <= at) break;
  }
  left_behind.leave(thread, std::move(end));
  return false;
}

}  // namespace common
