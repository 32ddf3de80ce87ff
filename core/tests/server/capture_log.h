#pragma once
// Records the log messages of the process so tests can look for a line.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/log.h"

namespace server_test {

class CaptureLog : public logger::Log {
 public:
  bool enabled(logger::Level, std::string_view) const override { return true; }
  void log(const logger::Record& record) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(record.message);
  }
  void flush() override {}

  size_t count_containing(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& m : messages_) n += m.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Installed once for the whole test program.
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

}  // namespace server_test
