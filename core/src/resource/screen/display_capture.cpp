#include "resource/screen/display_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/thread_name.h"

namespace resource::screen {

DisplayCapture::DisplayCapture(std::unique_ptr<Capturer> capturer, Options options)
    : options_(std::move(options)), capturer_(std::move(capturer)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error_ = CaptureError::os("eventfd", static_cast<uint32_t>(errno));
    return;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    error_ = CaptureError::os("std::thread", static_cast<uint32_t>(e.code().value()));
  }
}

DisplayCapture::~DisplayCapture() {
  stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

DisplayCapture::Latest DisplayCapture::latest() const {
  std::lock_guard lock(mutex_);
  return {latest_, error_};
}

DisplayCapture::Latest DisplayCapture::first(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  published_cv_.wait_for(lock, limit, [&] { return latest_ || error_ || stopping_.load(); });
  return {latest_, error_};
}

void DisplayCapture::stop() {
  {
    // Under the lock, so that a reader waiting for the first frame cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  published_cv_.notify_all();
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

bool DisplayCapture::wait(std::optional<std::chrono::steady_clock::time_point> deadline, int fd) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
  while (!stopping_.load()) {
    timespec timeout{};
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return true;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    const int ready = ppoll(fds, fd >= 0 ? 2 : 1, deadline ? &timeout : nullptr, nullptr);
    if (ready > 0 && fds[1].revents != 0 && fd >= 0) return !stopping_.load();
    if (ready < 0 && errno != EINTR) return !stopping_.load();
  }
  return false;
}

void DisplayCapture::run() {
  common::set_thread_name("screen-capture");
  auto next = std::chrono::steady_clock::now();
  while (wait(next, -1)) {
    const auto interval = std::chrono::microseconds(1'000'000 / std::clamp<uint32_t>(options_.fps(), 1, 60));
    auto now = std::chrono::steady_clock::now();
    // Due captures keep a schedule; one that fell far behind starts again from now.
    next = now - next < interval ? next + interval : now + interval;
    if (options_.paused && options_.paused()) continue;
    // A still screen costs nothing: the thread sleeps until the capturer reports a change, and
    // that change is captured at once, as it is due already.
    if (capturer_ && capturer_->has_frame() && capturer_->change_fd() >= 0 && !capturer_->change_pending()) {
      if (!wait(std::nullopt, capturer_->change_fd())) break;
      if (options_.paused && options_.paused()) continue;
      now = std::chrono::steady_clock::now();
      next = now + interval;
    }
    next = std::max(next, capture_once(now, interval));
  }
}

std::chrono::steady_clock::time_point DisplayCapture::capture_once(std::chrono::steady_clock::time_point now,
                                                                   std::chrono::microseconds interval) {
  // A capturer that lost its screen is replaced at once and tried again; when the replacement
  // fails too, its error stands until a later attempt succeeds.
  for (int pass = 0; pass < 2; ++pass) {
    if (!capturer_) {
      auto made = options_.remake();
      if (!made) {
        publish_error(made.error());
        return now + std::max<std::chrono::microseconds>(interval, options_.retry_delay);
      }
      capturer_ = std::move(*made);
      last_capturer_sequence_ = 0;
    }
    auto frame = capturer_->next_frame(options_.fps(), now);
    if (frame) {
      if (frame->sequence != last_capturer_sequence_) {
        last_capturer_sequence_ = frame->sequence;
        publish(*frame);
      } else if (failing_) {
        std::lock_guard lock(mutex_);
        error_.reset();
        failing_ = false;
      }
      return now;
    }
    if (frame.error().kind != CaptureError::Kind::InvalidState) {
      publish_error(frame.error());
      return now;
    }
    capturer_.reset();
    if (pass == 1) {
      publish_error(frame.error());
      return now + std::max<std::chrono::microseconds>(interval, options_.retry_delay);
    }
  }
  return now;
}

void DisplayCapture::publish(const CapturedFrame& frame) {
  std::shared_ptr<PublishedFrame> out =
      spare_ && spare_.use_count() == 1 ? std::move(spare_) : std::make_shared<PublishedFrame>();
  out->assign(frame);
  out->sequence = ++published_;
  {
    std::lock_guard lock(mutex_);
    latest_ = out;
    error_.reset();
    failing_ = false;
  }
  published_cv_.notify_all();
  spare_ = std::move(current_);
  current_ = std::move(out);
}

void DisplayCapture::publish_error(CaptureError error) {
  {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    failing_ = true;
  }
  published_cv_.notify_all();
}

}  // namespace resource::screen
