#pragma once
// Records the log messages of the whole test program, so tests can look for the lines they expect.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "logger/log.h"

namespace test_support {

class CaptureLog : public logger::Log {
 public:
  bool enabled(logger::Level, std::string_view) const override { return true; }
  void log(const logger::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.emplace_back(record.level, std::string(record.message));
    Entry entry{record.level, std::string(record.target), std::string(record.message), {}, std::string(record.plugin)};
    for (const auto& field : record.fields) entry.fields[field.key] = field_text(field.value);
    entries_.push_back(std::move(entry));
  }
  void flush() override {}

  // One record with its fields, every value as text.
  struct Entry {
    logger::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
    // The plugin whose share of the log the record counts against; empty for Core's own records.
    std::string plugin;
  };

  // The whole records logged since the last take (of either kind).
  std::vector<Entry> take_entries() {
    std::lock_guard lock(mutex_);
    records_.clear();
    return std::exchange(entries_, {});
  }

  // The messages logged since the last take, optionally only those of one level.
  std::vector<std::string> take(std::optional<logger::Level> level = std::nullopt) {
    std::lock_guard lock(mutex_);
    entries_.clear();
    std::vector<std::string> out;
    for (auto& [l, message] : records_) {
      if (!level || l == *level) out.push_back(std::move(message));
    }
    records_.clear();
    return out;
  }
  size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(records_.begin(), records_.end(), [&](const auto& r) { return r.second == message; }));
  }
  size_t count_containing(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(
        records_.begin(), records_.end(), [&](const auto& r) { return r.second.find(needle) != std::string::npos; }));
  }

 private:
  static std::string field_text(const logger::FieldValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            return v;
          } else if constexpr (std::is_same_v<V, bool>) {
            return v ? "true" : "false";
          } else {
            return std::to_string(v);
          }
        },
        value);
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<logger::Level, std::string>> records_;
  std::vector<Entry> entries_;
};

// Installed once, as the process-wide logger of the test program.
inline CaptureLog& capture_log() {
  static CaptureLog* log = [] {
    auto owned = std::make_unique<CaptureLog>();
    auto* raw = owned.get();
    if (!logger::set_logger(std::move(owned)).ok()) throw std::runtime_error("a logger is already installed");
    logger::set_max_level(logger::LevelFilter::Trace);
    return raw;
  }();
  return *log;
}

}  // namespace test_support
