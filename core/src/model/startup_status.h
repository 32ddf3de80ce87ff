#pragma once
// The start-up status: how far the three slow start-up phases (plugins, device discovery,
// extensions) have come. Every change is pushed to clients as "startup-status-changed".

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace runtime {

enum class StartupPhaseState : uint8_t { Pending, Running, Complete, Failed };

// "pending", "running", "complete", "failed".
std::string_view to_string(StartupPhaseState state);

struct PluginImportProgressDto {
  uint64_t total = 0;
  uint64_t completed = 0;
  uint64_t succeeded = 0;
  uint64_t failed = 0;
  bool supports_retry = false;
  std::optional<std::string> current_plugin_id;
  std::optional<std::string> last_error;

  bool operator==(const PluginImportProgressDto&) const = default;
};

struct StartupPhaseDto {
  StartupPhaseState state = StartupPhaseState::Pending;
  std::optional<std::string> detail;
  std::optional<PluginImportProgressDto> progress;

  bool operator==(const StartupPhaseDto&) const = default;
};

struct StartupStatusDto {
  StartupPhaseDto plugins;
  StartupPhaseDto device_discovery;
  StartupPhaseDto extensions;

  bool operator==(const StartupStatusDto&) const = default;
};

// Client form: camelCase keys, absent optionals left out.
nlohmann::json to_json(const PluginImportProgressDto& progress);
nlohmann::json to_json(const StartupPhaseDto& phase);
nlohmann::json to_json(const StartupStatusDto& status);

// Pushes one event (name, data) to every client; the server's broadcaster sits behind it.
using StartupEventSink = std::function<void(const std::string& event, const nlohmann::json& data)>;

inline constexpr std::string_view kStartupStatusChangedEvent = "startup-status-changed";

// Shared through std::shared_ptr; every setter changes one phase and then publishes the whole
// status. The lock is held only to change and copy the record, never while emitting.
class StartupStatusTracker {
 public:
  explicit StartupStatusTracker(StartupEventSink emit);

  StartupStatusDto snapshot() const;

  void plugins_running();
  void plugins_progress(const PluginImportProgressDto& progress);
  void plugins_complete();
  void plugins_failed(const std::string& message);
  void discovery_running();
  void discovery_complete();
  void discovery_failed(const std::string& message);
  void extensions_running();
  void extensions_complete();
  void extensions_failed(const std::string& message);

 private:
  void update(const std::function<void(StartupStatusDto&)>& change);

  StartupEventSink emit_;
  mutable std::mutex mutex_;
  StartupStatusDto status_;
};

}  // namespace runtime
