#pragma once
// Extensions for tests: plugin folders written into a temporary folder and loaded as the
// extension registry, a device manager over a temporary configuration folder, and a recording
// emitter whose events tests can wait for.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/event.h"
#include "manager/devices.h"
#include "plugin/core/enabled.h"
#include "plugin/core/scan.h"
#include "plugin/extension/registry.h"
#include "plugin/support/plugin_fixture.h"
#include "support/capture_log.h"
#include "support/eventually.h"
#include "support/fake_effects.h"
#include "support/fake_system_sources.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

namespace extension_test {

using Event = std::pair<std::string, nlohmann::json>;

class RecordingEmitter : public events::EventEmitter {
 public:
  void emit(std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    changed_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits (at most the hang guard, so a fault fails instead of hanging) until `done` holds.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::kHangGuard, [&] { return done(events_); });
  }
  // Waits for `count` events named `name`.
  bool wait_for(std::string_view name, size_t count = 1) const {
    return wait_until([&](const std::vector<Event>& events) {
      return static_cast<size_t>(
                 std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.first == name; })) >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

class RecordingTelemetry : public telemetry::Telemetry {
 public:
  bool is_enabled() const override { return true; }
  void capture(std::string_view event, nlohmann::json properties) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(properties));
  }
  void capture_ws_client_connected(const std::filesystem::path&) override {}
  void set_enabled(const std::filesystem::path&, bool) override {}
  std::vector<Event> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Waits for a log line containing `needle`.
inline bool wait_for_log(std::string_view needle, size_t count = 1) {
  return test_support::eventually([&] { return test_support::capture_log().count_containing(needle) >= count; });
}

class ExtensionTest : public ::testing::Test {
 protected:
  ExtensionTest() {
    test_support::capture_log().take();
    plugin::core::enabled::replace_extension_map({});
    manager::DeviceManagerOptions options(tmp.path() / "config");
    options.catalog = catalog;
    options.telemetry = telemetry;
    devices = std::make_shared<manager::DeviceManager>(std::move(options));
    devices->watch_led_locks(emitter);
  }
  ~ExtensionTest() override { plugin::extension::registry::load_extension_manifests({}, true); }

  // An extension folder with `script` as its entry and `permissions` (a JSON array text).
  void add_extension(const std::string& id, const std::string& script, const std::string& permissions = "[]") {
    auto dir = tmp.path() / "plugins" / id;
    test_support::write_plugin(dir, id, "extension", ",\"permissions\":" + permissions);
    test_support::write_file(dir / "init.lua", script);
  }
  // Loads every folder written so far as the extension registry.
  void load_registry() {
    std::vector<plugin::core::ScannedPlugin> scanned;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path() / "plugins")) {
      auto plugin = plugin::core::scan::read_plugin(entry.path(), entry.path() / "manifest.json");
      ASSERT_TRUE(plugin.has_value()) << entry.path();
      scanned.push_back(std::move(*plugin));
    }
    std::sort(scanned.begin(), scanned.end(),
              [](const auto& a, const auto& b) { return a.manifest.id < b.manifest.id; });
    plugin::extension::registry::load_extension_manifests(scanned, true);
  }
  plugin::extension::registry::ExtensionPluginEntry entry_of(const std::string& id) {
    for (const auto& entry : plugin::extension::registry::get_extension()) {
      if (entry.info.id == id) return plugin::extension::registry::clone_extension_entry(entry);
    }
    ADD_FAILURE() << "no extension " << id;
    return {};
  }

  test_support::TempDir tmp;
  std::shared_ptr<test_support::FakeEffectCatalog> catalog = std::make_shared<test_support::FakeEffectCatalog>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<manager::DeviceManager> devices;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
};

}  // namespace extension_test
