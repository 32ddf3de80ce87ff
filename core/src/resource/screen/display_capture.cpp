#include "resource/screen/display_capture.h"

#include <algorithm>
#include <system_error>

#include "common/thread_name.h"

namespace resource::screen {

DisplayCapture::DisplayCapture(std::unique_ptr<Capturer> capturer, Options options)
    : options_(std::move(options)), capturer_(std::move(capturer)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    error_ = CaptureError::os("std::thread", static_cast<uint32_t>(e.code().value()));
  }
}

DisplayCapture::~DisplayCapture() { stop(); }

DisplayCapture::Latest DisplayCapture::latest() const {
  std::lock_guard lock(mutex_);
  return {latest_, error_};
}

void DisplayCapture::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DisplayCapture::run() {
  common::set_thread_name("screen-capture");
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
    lock.unlock();
    const auto interval = std::chrono::microseconds(1'000'000 / std::clamp<uint32_t>(options_.fps(), 1, 60));
    const auto now = std::chrono::steady_clock::now();
    // Due captures keep a schedule; one that fell far behind starts again from now.
    next = now - next < interval ? next + interval : now + interval;
    if (!options_.paused || !options_.paused()) next = std::max(next, capture_once(now, interval));
    lock.lock();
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
  out->pixels.assign(frame.pixels, frame.pixels + frame.size);
  out->row_pitch = frame.row_pitch;
  out->width = frame.width;
  out->height = frame.height;
  out->source_width = frame.source_width;
  out->source_height = frame.source_height;
  out->sequence = ++published_;
  {
    std::lock_guard lock(mutex_);
    latest_ = out;
    error_.reset();
    failing_ = false;
  }
  spare_ = std::move(current_);
  current_ = std::move(out);
}

void DisplayCapture::publish_error(CaptureError error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
  failing_ = true;
}

}  // namespace resource::screen
