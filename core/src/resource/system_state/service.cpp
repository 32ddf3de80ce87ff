#include "resource/system_state/service.h"

#include <algorithm>

#include "common/text.h"
#include "events/event.h"
#include "resource/system_state/focus.h"
#include "resource/system_state/processes.h"

namespace resource::system_state {

std::optional<std::string> normalize_app_name(std::string_view name) {
  std::string_view trimmed = common::trim_unicode(name);
  if (trimmed.empty()) return std::nullopt;
  return common::ascii_lower(trimmed);
}

std::optional<std::string> normalize_window_title(std::string_view title) {
  std::string_view trimmed = common::trim_unicode(title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<FocusedWindow> normalize_window(const std::optional<FocusedWindow>& window) {
  if (!window) return std::nullopt;
  FocusedWindow out;
  if (window->app_name) out.app_name = normalize_app_name(*window->app_name);
  if (window->window_title) out.window_title = normalize_window_title(*window->window_title);
  if (!out.app_name && !out.window_title) return std::nullopt;
  return out;
}

std::vector<ProcessCount> process_counts_to_apps(const ProcessCounts& counts) {
  std::map<std::string, uint32_t> merged;
  for (const auto& [name, count] : counts) {
    if (count == 0) continue;
    auto normalized = normalize_app_name(name);
    if (!normalized) continue;
    uint32_t& total = merged[*normalized];
    total = count > UINT32_MAX - total ? UINT32_MAX : total + count;
  }
  std::vector<ProcessCount> apps;
  apps.reserve(merged.size());
  for (auto& [name, count] : merged) apps.push_back({name, count});
  return apps;
}

nlohmann::json to_json(const FocusedWindow& window) {
  return {{"app_name", window.app_name ? nlohmann::json(*window.app_name) : nlohmann::json(nullptr)},
          {"window_title", window.window_title ? nlohmann::json(*window.window_title) : nlohmann::json(nullptr)}};
}

nlohmann::json to_json(const std::optional<FocusedWindow>& window) {
  return window ? to_json(*window) : nlohmann::json(nullptr);
}

namespace {

nlohmann::json apps_json(const std::vector<ProcessCount>& apps) {
  auto out = nlohmann::json::array();
  for (const auto& app : apps) out.push_back({{"name", app.name}, {"instance_count", app.instance_count}});
  return out;
}

const char* reason_text(FocusChangeReason reason) {
  return reason == FocusChangeReason::TitleChanged ? "title_changed" : "foreground_changed";
}

}  // namespace

SystemStateService::SystemStateService(SystemStateOptions options) {
  if (options.watch_processes) {
    process_watcher_ = std::make_unique<ProcessWatcher>(*this, options.proc_root, options.poll_interval);
  }
  if (options.watch_focus) focus_watcher_ = std::make_unique<FocusWatcher>(*this, options.display, options.proc_root);
}

SystemStateService::~SystemStateService() {
  focus_watcher_.reset();
  process_watcher_.reset();
}

void SystemStateService::set_event_emitter(std::shared_ptr<events::EventEmitter> emitter) {
  std::lock_guard lock(emitter_mutex_);
  emitter_ = std::move(emitter);
}

std::shared_ptr<events::EventEmitter> SystemStateService::emitter() const {
  std::lock_guard lock(emitter_mutex_);
  return emitter_;
}

std::optional<nlohmann::json> SystemStateService::snapshot(std::string_view key) const {
  if (key == "window_focus") {
    std::unique_lock lock(state_mutex_);
    bool supported = focus_supported_;
    auto current = focus_current_;
    lock.unlock();
    return nlohmann::json{{"supported", supported}, {"current", to_json(current)}};
  }
  if (key == "process") {
    std::unique_lock lock(state_mutex_);
    bool supported = process_supported_;
    auto apps = apps_;
    lock.unlock();
    return nlohmann::json{{"supported", supported}, {"apps", apps_json(apps)}};
  }
  return std::nullopt;
}

void SystemStateService::set_initial_processes(const ProcessCounts& counts) {
  auto apps = process_counts_to_apps(counts);
  std::lock_guard lock(state_mutex_);
  apps_ = std::move(apps);
  process_supported_ = true;
}

void SystemStateService::set_initial_focus(std::optional<std::string> app_name,
                                           std::optional<std::string> window_title) {
  auto window = normalize_window(FocusedWindow{std::move(app_name), std::move(window_title)});
  std::lock_guard lock(state_mutex_);
  focus_current_ = std::move(window);
  focus_supported_ = true;
}

void SystemStateService::publish_process_changes(const ProcessCounts& counts, std::vector<ProcessChange> changes) {
  auto apps = process_counts_to_apps(counts);
  std::vector<ProcessChange> kept;
  kept.reserve(changes.size());
  for (auto& change : changes) {
    auto name = normalize_app_name(change.name);
    if (!name) continue;
    change.name = std::move(*name);
    kept.push_back(std::move(change));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  {
    std::lock_guard lock(state_mutex_);
    if (apps_ == apps && kept.empty()) return;
    apps_ = apps;
    process_supported_ = true;
  }
  auto target = emitter();
  if (!target) return;
  auto list = nlohmann::json::array();
  for (const auto& change : kept) {
    list.push_back({{"name", change.name},
                    {"previous_instance_count", change.previous_instance_count},
                    {"current_instance_count", change.current_instance_count}});
  }
  target->emit("system.process.changed", {{"supported", true}, {"apps", apps_json(apps)}, {"changes", list}});
}

void SystemStateService::publish_focus_change(FocusChange change) {
  auto current = normalize_window(change.current);
  auto previous = normalize_window(change.previous);
  {
    std::lock_guard lock(state_mutex_);
    if (focus_current_ == current) return;
    focus_current_ = current;
    focus_supported_ = true;
  }
  auto target = emitter();
  if (!target) return;
  target->emit("system.focus.changed", {{"supported", true},
                                        {"reason", reason_text(change.reason)},
                                        {"current", to_json(current)},
                                        {"previous", to_json(previous)}});
}

}  // namespace resource::system_state
