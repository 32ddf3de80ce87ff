#pragma once
// An audio capture that plays back the samples a test chooses, at the sample rate it chooses, and
// counts how effects attach to it. Its device list can be held back, as the real capture's is
// while its first connection to the sound server is under way.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "resource/audio/capture.h"

namespace test_support {

class FakeAudioCapture : public resource::audio::AudioCapture {
 public:
  // The samples the next reads return (the latest last); shorter than a read pads with zeros in front.
  void set_samples(std::vector<float> samples) {
    std::lock_guard lock(mutex_);
    samples_ = std::move(samples);
  }
  void set_sample_rate(std::optional<uint32_t> rate) {
    std::lock_guard lock(mutex_);
    rate_ = rate;
  }
  // Makes every start fail with this text (nothing: starts succeed).
  void fail_starts(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    start_error_ = std::move(error);
  }
  int attached(uint64_t index) const {
    std::lock_guard lock(mutex_);
    auto it = attach_.find(index);
    return it == attach_.end() ? 0 : it->second;
  }

  void set_devices(std::vector<resource::audio::AudioDeviceInfo> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  // Until release_lists(), list_devices waits, known_devices is empty and when_listed keeps its
  // call for then.
  void hold_lists() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release_lists() {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      calls.swap(calls_);
      waiting_ -= calls.size();
    }
    listed_.notify_all();
    for (auto& call : calls) call();
  }
  // Callers waiting for the held lists, with a thread or without.
  size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  std::vector<resource::audio::AudioDeviceInfo> list_devices() const override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    listed_.wait(lock, [&] { return !held_; });
    --waiting_;
    return devices_;
  }
  std::vector<resource::audio::AudioDeviceInfo> known_devices() const override {
    std::lock_guard lock(mutex_);
    return held_ ? std::vector<resource::audio::AudioDeviceInfo>{} : devices_;
  }
  void when_listed(std::function<void()> listed) const override {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        ++waiting_;
        calls_.push_back(std::move(listed));
        return;
      }
    }
    listed();
  }

  common::Status ensure_capture(uint64_t index) override {
    std::lock_guard lock(mutex_);
    if (start_error_) return common::fail(*start_error_);
    ++attach_[index];
    running_[index] = true;
    return {};
  }
  void release_capture(uint64_t index) override {
    std::lock_guard lock(mutex_);
    if (--attach_[index] <= 0) running_[index] = false;
  }
  common::Status build_stream(uint64_t index) override {
    std::lock_guard lock(mutex_);
    if (start_error_) return common::fail(*start_error_);
    running_[index] = true;
    return {};
  }
  bool is_capture_current(uint64_t index) const override {
    std::lock_guard lock(mutex_);
    auto it = running_.find(index);
    return it != running_.end() && it->second;
  }
  void read_latest_samples(uint64_t, std::span<float> out) const override {
    std::lock_guard lock(mutex_);
    std::fill(out.begin(), out.end(), 0.0f);
    size_t n = std::min(out.size(), samples_.size());
    std::copy(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end(),
              out.end() - static_cast<std::ptrdiff_t>(n));
  }
  std::optional<uint32_t> sample_rate(uint64_t) const override {
    std::lock_guard lock(mutex_);
    return rate_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::optional<uint32_t> rate_ = 44100;
  std::optional<std::string> start_error_;
  std::map<uint64_t, int> attach_;
  std::map<uint64_t, bool> running_;
  std::vector<resource::audio::AudioDeviceInfo> devices_;
  bool held_ = false;
  mutable size_t waiting_ = 0;
  mutable std::condition_variable listed_;
  mutable std::vector<std::function<void()>> calls_;
};

}  // namespace test_support
