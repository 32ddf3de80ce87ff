#pragma once
// The echo of log lines on standard error. Its reader may stop reading while Core runs (a
// launcher that captured the output and no longer drains it, a terminal paused with Ctrl+S), and a
// write then blocks until it reads again. So lines go through a bounded queue to a thread of their
// own: a caller never waits for the reader. When the queue is full, lines are dropped and counted,
// and a note with the count follows once the reader takes lines again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace logger {

class LineEcho {
 public:
  // The note written after `dropped` lines were left out, with its line feed.
  using DroppedNote = std::function<std::string(uint64_t dropped)>;

  static constexpr size_t kDefaultMaxQueuedBytes = 1024 * 1024;

  // Writes to `fd` (not owned); at most `max_queued_bytes` wait for the reader.
  LineEcho(int fd, DroppedNote note, size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  // Writes what waits and joins the writer, which a reader that never reads again holds up.
  ~LineEcho();
  LineEcho(const LineEcho&) = delete;
  LineEcho& operator=(const LineEcho&) = delete;

  // Queues whole lines (with their line feeds); drops them when the queue is full.
  void write(std::string text);
  // Waits until everything queued so far is written; false when the reader did not take it
  // within `limit`.
  bool drain(std::chrono::milliseconds limit);

 private:
  void run();

  const int fd_;
  const DroppedNote note_;
  const size_t max_queued_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;     // text queued, or stopping
  std::condition_variable written_;  // a batch was written
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t queued_total_ = 0;   // texts ever queued
  uint64_t written_total_ = 0;  // of those, written (or failed) by now
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace logger
