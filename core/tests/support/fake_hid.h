#pragma once
// An in-memory HID layer: a list of interfaces to enumerate, each opened as a device that records
// what is written to it and answers reads and feature reports from queues.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "resource/controller/hid.h"
#include "support/hang_guard.h"

namespace test_support {

// What happened on one interface, shared by all handles opened on its raw path.
struct FakeHidLog {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> writes;
  std::vector<std::vector<uint8_t>> feature_reports_sent;
  std::vector<uint8_t> feature_report_ids_asked;
  std::deque<std::vector<uint8_t>> input_reports;
  std::deque<std::vector<uint8_t>> feature_replies;
  std::vector<int> read_timeouts;
  // When set, the write with this number (counted from 1 over every write) fails with
  // `write_error` and is not recorded.
  size_t fail_write_number = 0;
  std::string write_error = "hid write failed";
  size_t write_attempts = 0;
};

class FakeHidDevice final : public resource::controller::HidDevice {
 public:
  explicit FakeHidDevice(std::shared_ptr<FakeHidLog> log) : log_(std::move(log)) {}
  common::Status write(std::span<const uint8_t> report) override {
    std::lock_guard lock(log_->mutex);
    if (++log_->write_attempts == log_->fail_write_number) return common::fail(log_->write_error);
    log_->writes.emplace_back(report.begin(), report.end());
    return {};
  }
  common::Result<size_t> read(std::span<uint8_t> buffer, int timeout_ms) override {
    std::lock_guard lock(log_->mutex);
    log_->read_timeouts.push_back(timeout_ms);
    if (log_->input_reports.empty()) return size_t{0};
    auto report = std::move(log_->input_reports.front());
    log_->input_reports.pop_front();
    size_t n = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), n, buffer.begin());
    return n;
  }
  common::Status send_feature_report(std::span<const uint8_t> report) override {
    std::lock_guard lock(log_->mutex);
    log_->feature_reports_sent.emplace_back(report.begin(), report.end());
    return {};
  }
  common::Result<size_t> get_feature_report(std::span<uint8_t> buffer) override {
    std::lock_guard lock(log_->mutex);
    log_->feature_report_ids_asked.push_back(buffer.empty() ? 0 : buffer[0]);
    if (log_->feature_replies.empty()) return common::fail("no feature report");
    auto reply = std::move(log_->feature_replies.front());
    log_->feature_replies.pop_front();
    size_t n = std::min(reply.size(), buffer.size());
    std::copy_n(reply.begin(), n, buffer.begin());
    return n;
  }

 private:
  std::shared_ptr<FakeHidLog> log_;
};

class FakeHidApi final : public resource::controller::HidApi {
 public:
  void add(resource::controller::HidDeviceInfo info) {
    std::lock_guard lock(mutex_);
    logs_.try_emplace(info.raw_path, std::make_shared<FakeHidLog>());
    devices_.push_back(std::move(info));
  }
  // The interface is no longer listed (its handles stay usable, as an unplugged device's writes
  // are the driver's business).
  void remove(const std::string& raw_path) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const resource::controller::HidDeviceInfo& info) { return info.raw_path == raw_path; });
  }
  // Opening this raw path fails.
  void refuse(const std::string& raw_path) {
    std::lock_guard lock(mutex_);
    refused_.insert(raw_path);
  }
  void fail_enumeration(bool fail) {
    std::lock_guard lock(mutex_);
    fail_enumeration_ = fail;
  }
  // The library cannot start, with this text.
  void fail_start(std::string error) {
    std::lock_guard lock(mutex_);
    start_error_ = std::move(error);
  }
  // From now on every opening waits until release_opens() (as the opening of a device that does
  // not answer), for the hang guard at most.
  void hold_opens() {
    std::lock_guard lock(mutex_);
    opens_held_ = true;
  }
  void release_opens() {
    {
      std::lock_guard lock(mutex_);
      opens_held_ = false;
    }
    opens_released_.notify_all();
  }
  // How many openings were begun, whether or not they returned.
  size_t open_attempts() {
    std::lock_guard lock(mutex_);
    return open_attempts_;
  }
  std::shared_ptr<FakeHidLog> log(const std::string& raw_path) {
    std::lock_guard lock(mutex_);
    return logs_.at(raw_path);
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  common::Status start() override {
    std::lock_guard lock(mutex_);
    if (start_error_) return common::fail(*start_error_);
    return {};
  }
  common::Result<std::vector<resource::controller::HidDeviceInfo>> enumerate() override {
    std::lock_guard lock(mutex_);
    if (fail_enumeration_) return common::fail("hidapi unavailable");
    return devices_;
  }
  common::Result<std::unique_ptr<resource::controller::HidDevice>> open_path(const std::string& raw_path) override {
    std::unique_lock lock(mutex_);
    ++open_attempts_;
    opens_released_.wait_for(lock, kHangGuard, [&] { return !opens_held_; });
    if (refused_.contains(raw_path) || !logs_.contains(raw_path)) return common::fail("Failed to open HID device");
    opened_.push_back(raw_path);
    return std::unique_ptr<resource::controller::HidDevice>(std::make_unique<FakeHidDevice>(logs_.at(raw_path)));
  }

 private:
  std::mutex mutex_;
  std::vector<resource::controller::HidDeviceInfo> devices_;
  std::map<std::string, std::shared_ptr<FakeHidLog>> logs_;
  std::set<std::string> refused_;
  std::vector<std::string> opened_;
  std::condition_variable opens_released_;
  bool opens_held_ = false;
  size_t open_attempts_ = 0;
  bool fail_enumeration_ = false;
  std::optional<std::string> start_error_;
};

}  // namespace test_support
