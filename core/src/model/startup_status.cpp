#include "model/startup_status.h"

namespace runtime {

std::string_view to_string(StartupPhaseState state) {
  switch (state) {
    case StartupPhaseState::Pending: return "pending";
    case StartupPhaseState::Running: return "running";
    case StartupPhaseState::Complete: return "complete";
    case StartupPhaseState::Failed: return "failed";
  }
  return "pending";
}

nlohmann::json to_json(const PluginImportProgressDto& progress) {
  nlohmann::json out = {{"total", progress.total},
                        {"completed", progress.completed},
                        {"succeeded", progress.succeeded},
                        {"failed", progress.failed},
                        {"supportsRetry", progress.supports_retry}};
  if (progress.current_plugin_id) out["currentPluginId"] = *progress.current_plugin_id;
  if (progress.last_error) out["lastError"] = *progress.last_error;
  return out;
}

nlohmann::json to_json(const StartupPhaseDto& phase) {
  nlohmann::json out = {{"state", to_string(phase.state)}};
  if (phase.detail) out["detail"] = *phase.detail;
  if (phase.progress) out["progress"] = to_json(*phase.progress);
  return out;
}

nlohmann::json to_json(const StartupStatusDto& status) {
  return {{"plugins", to_json(status.plugins)},
          {"deviceDiscovery", to_json(status.device_discovery)},
          {"extensions", to_json(status.extensions)}};
}

StartupStatusTracker::StartupStatusTracker(StartupEventSink emit) : emit_(std::move(emit)) {}

StartupStatusDto StartupStatusTracker::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void StartupStatusTracker::update(const std::function<void(StartupStatusDto&)>& change) {
  StartupStatusDto copy;
  {
    std::lock_guard lock(mutex_);
    change(status_);
    copy = status_;
  }
  if (!emit_) return;
  nlohmann::json data;
  try {
    data = to_json(copy);
  } catch (const nlohmann::json::exception&) {
    data = nullptr;
  }
  emit_(std::string(kStartupStatusChangedEvent), data);
}

namespace {

void set_state(StartupPhaseDto& phase, StartupPhaseState state, std::optional<std::string> detail = std::nullopt) {
  phase.state = state;
  phase.detail = std::move(detail);
}

}  // namespace

void StartupStatusTracker::plugins_running() {
  update([](StartupStatusDto& s) {
    set_state(s.plugins, StartupPhaseState::Running);
    s.plugins.progress.reset();
  });
}

void StartupStatusTracker::plugins_progress(const PluginImportProgressDto& progress) {
  update([&](StartupStatusDto& s) { s.plugins.progress = progress; });
}

void StartupStatusTracker::plugins_complete() {
  update([](StartupStatusDto& s) { set_state(s.plugins, StartupPhaseState::Complete); });
}

void StartupStatusTracker::plugins_failed(const std::string& message) {
  update([&](StartupStatusDto& s) { set_state(s.plugins, StartupPhaseState::Failed, message); });
}

void StartupStatusTracker::discovery_running() {
  update([](StartupStatusDto& s) { set_state(s.device_discovery, StartupPhaseState::Running); });
}

void StartupStatusTracker::discovery_complete() {
  update([](StartupStatusDto& s) { set_state(s.device_discovery, StartupPhaseState::Complete); });
}

void StartupStatusTracker::discovery_failed(const std::string& message) {
  update([&](StartupStatusDto& s) { set_state(s.device_discovery, StartupPhaseState::Failed, message); });
}

void StartupStatusTracker::extensions_running() {
  update([](StartupStatusDto& s) { set_state(s.extensions, StartupPhaseState::Running); });
}

void StartupStatusTracker::extensions_complete() {
  update([](StartupStatusDto& s) { set_state(s.extensions, StartupPhaseState::Complete); });
}

void StartupStatusTracker::extensions_failed(const std::string& message) {
  update([&](StartupStatusDto& s) { set_state(s.extensions, StartupPhaseState::Failed, message); });
}

}  // namespace runtime
