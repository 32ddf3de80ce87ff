#pragma once
// The system state that Core publishes as topics: running processes counted by name
// ("system.process.changed") and the focused window ("system.focus.changed"). The watchers
// report raw observations; this service normalises them, keeps the latest state, answers reads by
// state key and emits one event per real change.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace events {
class EventEmitter;
}

namespace resource::system_state {

struct ProcessCount {
  std::string name;
  uint32_t instance_count = 0;
  bool operator==(const ProcessCount&) const = default;
};

struct ProcessChange {
  std::string name;
  uint32_t previous_instance_count = 0;
  uint32_t current_instance_count = 0;
  bool operator==(const ProcessChange&) const = default;
};

struct FocusedWindow {
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  bool operator==(const FocusedWindow&) const = default;
};

enum class FocusChangeReason { ForegroundChanged, TitleChanged };

struct FocusChange {
  std::optional<FocusedWindow> current;
  std::optional<FocusedWindow> previous;
  FocusChangeReason reason = FocusChangeReason::ForegroundChanged;
};

// Process name -> number of running processes of that name.
using ProcessCounts = std::map<std::string, uint32_t>;

// Trimmed of Unicode white space and ASCII-lower-cased; empty gives nothing.
std::optional<std::string> normalize_app_name(std::string_view name);
// Trimmed of Unicode white space; empty gives nothing.
std::optional<std::string> normalize_window_title(std::string_view title);
// Both fields normalised; a window with neither field left is no window.
std::optional<FocusedWindow> normalize_window(const std::optional<FocusedWindow>& window);
// Non-zero counts under their normalised names (names that normalise alike add up), by name.
std::vector<ProcessCount> process_counts_to_apps(const ProcessCounts& counts);

nlohmann::json to_json(const FocusedWindow& window);
nlohmann::json to_json(const std::optional<FocusedWindow>& window);

struct SystemStateOptions {
  // The process table the process watcher reads.
  std::filesystem::path proc_root = "/proc";
  std::chrono::milliseconds poll_interval{2000};
  bool watch_processes = true;
  // The X display of the focus watcher; empty uses $DISPLAY.
  bool watch_focus = true;
  std::string display;
};

class ProcessWatcher;
class FocusWatcher;

class SystemStateService {
 public:
  // Starts the watchers the options ask for ("system-process-watcher", "system-focus-watcher").
  explicit SystemStateService(SystemStateOptions options = {});
  // Stops and joins the watchers.
  ~SystemStateService();
  SystemStateService(const SystemStateService&) = delete;
  SystemStateService& operator=(const SystemStateService&) = delete;

  // Later publications go to `emitter`; nothing stored earlier is replayed.
  void set_event_emitter(std::shared_ptr<events::EventEmitter> emitter);
  // "process" -> {"apps","supported"}, "window_focus" -> {"current","supported"}; any other key
  // (compared exactly) gives nothing.
  std::optional<nlohmann::json> snapshot(std::string_view key) const;

  // What the watchers report. The first two store without an event.
  void set_initial_processes(const ProcessCounts& counts);
  void set_initial_focus(std::optional<std::string> app_name, std::optional<std::string> window_title);
  // Stores the list and emits when the list changed or `changes` holds a change that keeps a name.
  void publish_process_changes(const ProcessCounts& counts, std::vector<ProcessChange> changes);
  // Stores the window and emits when the normalised current window differs from the stored one.
  void publish_focus_change(FocusChange change);

 private:
  std::shared_ptr<events::EventEmitter> emitter() const;

  mutable std::mutex state_mutex_;
  std::vector<ProcessCount> apps_;
  bool process_supported_ = true;
  std::optional<FocusedWindow> focus_current_;
  bool focus_supported_ = true;

  mutable std::mutex emitter_mutex_;
  std::shared_ptr<events::EventEmitter> emitter_;

  // Last members: destroyed (stopped and joined) first, while the state they report to lives.
  std::unique_ptr<ProcessWatcher> process_watcher_;
  std::unique_ptr<FocusWatcher> focus_watcher_;
};

}  // namespace resource::system_state
