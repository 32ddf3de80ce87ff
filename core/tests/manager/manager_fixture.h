#pragma once
// A device manager over a temporary configuration folder with the fake effect catalog, the log
// lines it writes, and a recording event emitter.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger/log.h"
#include "manager/devices.h"
#include "server/event.h"
#include "support/fake_devices.h"
#include "support/fake_effects.h"
#include "support/temp_dir.h"

namespace manager_test {

// Keeps the messages of every log record of the test program.
class CaptureLog : public logger::Log {
 public:
  bool enabled(logger::Level, std::string_view) const override { return true; }
  void log(const logger::Record& record) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(record.message);
  }
  void flush() override {}
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }
  size_t count(std::string_view message) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

inline CaptureLog& capture_log() {
  static CaptureLog* log = [] {
    auto owned = std::make_unique<CaptureLog>();
    auto* raw = owned.get();
    (void)logger::set_logger(std::move(owned));
    logger::set_max_level(logger::LevelFilter::Trace);
    return raw;
  }();
  return *log;
}

class RecordingEmitter : public server::EventEmitter {
 public:
  void emit(std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<std::pair<std::string, nlohmann::json>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    capture_log().take();
    manager = make_manager();
  }

  std::shared_ptr<manager::DeviceManager> make_manager() {
    manager::DeviceManagerOptions options(dir.path());
    options.catalog = catalog;
    return std::make_shared<manager::DeviceManager>(std::move(options));
  }

  test_support::TempDir dir;
  std::shared_ptr<test_support::FakeEffectCatalog> catalog = std::make_shared<test_support::FakeEffectCatalog>();
  std::shared_ptr<manager::DeviceManager> manager;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
};

}  // namespace manager_test
