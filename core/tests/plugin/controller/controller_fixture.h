#pragma once
// Controller plugins for tests: a plugin record over a script in a temporary folder, a serial
// transport that records what the script does, and creation on it.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "plugin/controller/runtime/lua_controller.h"
#include "support/temp_dir.h"

namespace test_support {

struct SerialLog {
  std::mutex mutex;
  std::vector<uint8_t> written;
  std::vector<std::vector<uint8_t>> writes;  // each write as it came
  std::deque<std::vector<uint8_t>> replies;
  std::vector<int64_t> timeouts_set;
  std::vector<int64_t> read_timeouts;  // the time-out in force at each read
  int clears = 0;
};

// Answers each read with the next queued reply (nothing: a time-out).
class RecordingSerial final : public resource::controller::SerialIo {
 public:
  explicit RecordingSerial(std::shared_ptr<SerialLog> log) : log_(std::move(log)) {}
  common::Status write_all(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(log_->mutex);
    log_->written.insert(log_->written.end(), bytes.begin(), bytes.end());
    log_->writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  common::Result<size_t> read(std::span<uint8_t> buffer) override {
    std::lock_guard lock(log_->mutex);
    log_->read_timeouts.push_back(timeout_);
    if (log_->replies.empty()) return size_t{0};
    auto reply = std::move(log_->replies.front());
    log_->replies.pop_front();
    size_t n = std::min(reply.size(), buffer.size());
    std::copy_n(reply.begin(), n, buffer.begin());
    return n;
  }
  common::Status set_timeout(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(log_->mutex);
    timeout_ = timeout.count();
    log_->timeouts_set.push_back(timeout_);
    return {};
  }
  common::Status clear_input() override {
    std::lock_guard lock(log_->mutex);
    ++log_->clears;
    log_->replies.clear();
    return {};
  }

 private:
  std::shared_ptr<SerialLog> log_;
  int64_t timeout_ = 200;
};

inline plugin::controller::registry::ControllerPluginEntry controller_plugin(
    const std::filesystem::path& dir, std::string_view id, std::string_view script,
    plugin::controller::MatchProtocol protocol = plugin::controller::MatchProtocol::Serial,
    std::vector<std::string> permissions = {}) {
  std::filesystem::create_directories(dir);
  write_file(dir / "init.lua", script);
  plugin::controller::registry::ControllerPluginEntry entry;
  entry.info.id = std::string(id);
  entry.info.name = "Name of " + std::string(id);
  entry.info.dir = dir;
  entry.info.entry_path = dir / "init.lua";
  entry.info.permissions = std::move(permissions);
  entry.match.protocol = protocol;
  return entry;
}

inline manager::inventory::DiscoveredPort serial_port(std::string name = "/dev/ttyTEST0") {
  return manager::inventory::DiscoveredPort{manager::inventory::DiscoveredPort::Kind::Serial, std::move(name)};
}

// Expects a created controller.
inline std::unique_ptr<plugin::controller::runtime::LuaController> take_created(
    plugin::controller::runtime::CreateOutcome outcome) {
  using plugin::controller::runtime::LuaController;
  if (auto* failed = std::get_if<common::Error>(&outcome)) {
    ADD_FAILURE() << "creation failed: " << failed->message;
    return nullptr;
  }
  if (std::holds_alternative<plugin::controller::runtime::Declined>(outcome)) {
    ADD_FAILURE() << "creation declined";
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<LuaController>>(outcome));
}

// A plugin over `script` on a recording serial port.
struct SerialController {
  TempDir dir;
  std::shared_ptr<SerialLog> log = std::make_shared<SerialLog>();
  std::unique_ptr<plugin::controller::runtime::LuaController> controller;

  explicit SerialController(std::string_view script, manager::inventory::DiscoveredPort port = serial_port()) {
    auto entry = controller_plugin(dir / "plugin", "test.serial", script);
    controller = take_created(
        plugin::controller::runtime::create_lua_controller_on(entry, port, std::make_unique<RecordingSerial>(log), {}));
  }
  std::vector<uint8_t> written() {
    std::lock_guard lock(log->mutex);
    return log->written;
  }
};

}  // namespace test_support
