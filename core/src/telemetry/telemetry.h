#pragma once
// Usage telemetry as the rest of Core sees it: a switch and non-blocking event capture.
// Every capture does nothing while telemetry is off and never fails or waits.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace manager::inventory {
struct DiscoveredPort;
}

namespace telemetry {

class Telemetry {
 public:
  virtual ~Telemetry() = default;

  virtual bool is_enabled() const = 0;
  // Queues one usage event; a non-object value is wrapped as {"value": value}.
  virtual void capture(std::string_view event, nlohmann::json properties) = 0;
  // "ws_client_connected" with the file name of the GUI program configured in app.json.
  virtual void capture_ws_client_connected(const std::filesystem::path& config_dir) = 0;
  // "app_exception_event" with a crash report of kind "panic": what failed (say "extension.<id>")
  // and the panic's message.
  virtual void report_panic(std::string_view context, std::string_view message) {
    capture("app_exception_event", {{"kind", "panic"}, {"context", context}, {"message", message}});
  }
  // Turns the switch on or off (and, with a telemetry client, starts or stops its session).
  virtual void set_enabled(const std::filesystem::path& config_dir, bool enabled) = 0;
  // A port no driver or plugin took ("no_matching_controller"): one "unknown_device_report" per
  // port and run. Without a telemetry client nothing is sent.
  virtual void report_unknown_device(const manager::inventory::DiscoveredPort&, std::string_view) {}
};

// The switch without a client behind it: it keeps the flag in memory and drops every event.
class InactiveTelemetry : public Telemetry {
 public:
  bool is_enabled() const override { return enabled_.load(); }
  void capture(std::string_view, nlohmann::json) override {}
  void capture_ws_client_connected(const std::filesystem::path&) override {}
  void set_enabled(const std::filesystem::path& config_dir, bool enabled) override;
  void report_unknown_device(const manager::inventory::DiscoveredPort&, std::string_view) override {}

 private:
  std::atomic<bool> enabled_{false};
};

}  // namespace telemetry
