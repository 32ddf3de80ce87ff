#include "logger/line_echo.h"

#include <utility>

#include "common/files.h"
#include "common/thread_name.h"

namespace logger {

LineEcho::LineEcho(int fd, DroppedNote note, size_t max_queued_bytes)
    : fd_(fd), note_(std::move(note)), max_queued_bytes_(max_queued_bytes), thread_([this] { run(); }) {}

LineEcho::~LineEcho() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LineEcho::write(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (queued_bytes_ + text.size() > max_queued_bytes_ && !queue_.empty()) {
      ++dropped_;
      return;
    }
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    ++queued_total_;
  }
  wake_.notify_one();
}

bool LineEcho::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const uint64_t target = queued_total_;
  return written_.wait_for(lock, limit, [&] { return written_total_ >= target; });
}

void LineEcho::run() {
  common::set_thread_name("log-echo");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    const size_t count = queue_.size();
    std::string text;
    text.reserve(queued_bytes_);
    for (const auto& line : queue_) text += line;
    queue_.clear();
    queued_bytes_ = 0;
    // Lines are dropped only while the queue is full, so every drop so far came after this batch.
    const uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    if (dropped > 0 && note_) text += note_(dropped);
    // Standard error has nowhere to report its own failure.
    (void)common::write_all(fd_, text);
    lock.lock();
    written_total_ += count;
    written_.notify_all();
  }
}

}  // namespace logger
