#pragma once
// Test doubles for the frame runners: a clock moved by hand, a controller whose writes can be made
// to fail, effects whose output and readiness a test controls, and a recording telemetry.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/runner/clock.h"
#include "plugin/effect/catalog.h"
#include "resource/controller/controller.h"
#include "support/hang_guard.h"
#include "telemetry/telemetry.h"

namespace runner_test {

using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// Time moves only when a test or a sleep moves it. Sleeping jumps to the deadline; each call can
// also cost time (a slow frame) through `frame_cost`.
class ManualClock final : public manager::runner::RunnerClock {
 public:
  explicit ManualClock(Instant start = std::chrono::steady_clock::now()) : now_(start) {}

  Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(Instant deadline) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      sleeps.push_back(deadline - now_);
      if (deadline > now_) now_ = deadline;
      hook = after_pause;
    }
    if (hook) hook();
  }
  void yield() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++yields;
      hook = after_pause;
    }
    if (hook) hook();
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // Read under the lock by the test once the loop has ended.
  std::vector<std::chrono::nanoseconds> sleeps;
  int yields = 0;
  // Runs after every sleep or yield (from the runner's thread).
  std::function<void()> after_pause;

 private:
  std::mutex mutex_;
  Instant now_;
};

struct ControllerLog {
  std::vector<resource::controller::ControllerOutput> outputs;
  std::vector<resource::controller::Frame> frames;
  std::vector<std::pair<std::string, uint64_t>> led_counts;
  std::optional<std::string> fail_updates;                  // set: every update answers this error
  std::optional<std::string> plugin_id;                     // the plugin that drives the controller, if any
  std::shared_ptr<const common::PluginRef> driving_plugin;  // its version and port, if any
  bool port_gone = false;                                   // the port hung up
  // Runs inside update with the controller's lock held (a slow device, a clock that moves).
  std::function<void()> on_update;
  // What the controller still has to send; none when unset.
  std::function<std::chrono::nanoseconds()> backlog;
  bool backlog_exact = false;  // the backlog is the device's exact wire time
  std::mutex mutex;
  std::condition_variable changed;

  size_t frame_count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  // Waits until at least `n` frames were written; false after the hang guard.
  bool wait_frames(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, test_support::kHangGuard, [&] { return frames.size() >= n; });
  }
};

class ScriptedController final : public resource::controller::Controller {
 public:
  ScriptedController(std::string port, std::shared_ptr<ControllerLog> log)
      : port_(std::move(port)), log_(std::move(log)) {}

  std::string port() const override { return port_; }
  std::string device_path() const override { return port_; }
  std::string manufacturer() const override { return "Acme"; }
  std::string model() const override { return "Strip"; }
  std::string description() const override { return "Acme strip"; }
  std::string serial_id() const override { return port_; }
  std::string controller_id() const override { return "controller.acme"; }
  std::string controller_name() const override { return "Acme"; }
  manager::DeviceType device_type() const override { return manager::DeviceType::LedStrip; }
  std::optional<std::string> image_url() const override { return std::nullopt; }
  std::optional<std::string> plugin_id() const override {
    std::lock_guard lock(log_->mutex);
    return log_->plugin_id;
  }
  std::shared_ptr<const common::PluginRef> driving_plugin() const override {
    std::lock_guard lock(log_->mutex);
    return log_->driving_plugin;
  }
  std::vector<resource::controller::ControllerOutput> outputs() const override {
    std::lock_guard lock(log_->mutex);
    return log_->outputs;
  }
  common::Status update(const resource::controller::Frame& frame) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(log_->mutex);
      hook = log_->on_update;
    }
    if (hook) hook();
    std::lock_guard lock(log_->mutex);
    if (log_->fail_updates) return common::fail(*log_->fail_updates);
    log_->frames.push_back(frame);
    log_->changed.notify_all();
    return {};
  }
  common::Status set_output_led_count(std::string_view output_id, uint64_t leds_count) override {
    std::lock_guard lock(log_->mutex);
    log_->led_counts.emplace_back(std::string(output_id), leds_count);
    for (auto& output : log_->outputs) {
      if (output.id == output_id) output.leds_count = leds_count;
    }
    return {};
  }
  common::Status update_output(std::string_view, uint64_t, const std::optional<manager::MatrixMap>&) override {
    return {};
  }
  common::Status shutdown() override { return {}; }
  bool port_gone() const override {
    std::lock_guard lock(log_->mutex);
    return log_->port_gone;
  }
  resource::controller::Backlog backlog() const override {
    std::function<std::chrono::nanoseconds()> backlog;
    bool exact = false;
    {
      std::lock_guard lock(log_->mutex);
      backlog = log_->backlog;
      exact = log_->backlog_exact;
    }
    return {backlog ? backlog() : std::chrono::nanoseconds{}, exact};
  }

 private:
  std::string port_;
  std::shared_ptr<ControllerLog> log_;
};

// What a scripted effect does; shared by all its instances, which may tick on several runner
// threads at once, so the records are kept under the script's mutex.
struct EffectScript {
  std::mutex mutex;
  // Colour of every LED for an effect time; default: red.
  std::function<void(plugin::effect::EffectTime, std::span<uint8_t>)> paint;
  bool active = true;
  std::optional<std::string> refuse;  // set: instantiation fails with this text
  // Set: asked at every instantiation; a text fails it with that text (a resource another effect holds).
  std::function<std::optional<std::string>()> refuse_now;
  int attempts = 0;                               // every instantiation asked for
  int instances = 0;                              // every instance made
  std::atomic<int> alive{0};                      // instances not yet destroyed (no lock)
  std::vector<nlohmann::json> params;             // every apply_params, across instances
  std::vector<plugin::effect::EffectTime> ticks;  // every tick, across instances
  std::atomic<int> stop_requests{0};              // request_stop calls, across instances (no lock)
};

class ScriptedCatalog final : public plugin::effect::catalog::EffectCatalog {
 public:
  std::shared_ptr<EffectScript> add(const std::string& id, manager::ParamObject defaults = {}) {
    auto script = std::make_shared<EffectScript>();
    std::lock_guard lock(mutex_);
    effects_[id] = {std::move(defaults), script};
    ++generation_;
    return script;
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    effects_.erase(id);
    ++generation_;
  }
  std::optional<uint64_t> generation() const override {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  std::optional<manager::ParamObject> default_params(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    auto it = effects_.find(std::string(id));
    if (it == effects_.end()) return std::nullopt;
    return it->second.first;
  }
  common::Result<manager::ParamObject> validate_params(std::string_view id,
                                                       const nlohmann::json& values) const override {
    if (!default_params(id)) return common::fail("Effect '" + std::string(id) + "' not found");
    manager::ParamObject accepted;
    for (const auto& [key, value] : values.items()) accepted[key] = value;
    return accepted;
  }
  common::Result<std::unique_ptr<plugin::effect::Effect>> instantiate_effect(std::string_view id) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<manager::ParamObject, std::shared_ptr<EffectScript>>> effects_;
  uint64_t generation_ = 0;
};

class ScriptedEffect final : public plugin::effect::Effect {
 public:
  ScriptedEffect(std::string id, std::shared_ptr<EffectScript> script)
      : id_(std::move(id)), script_(std::move(script)) {
    ++script_->alive;
  }
  ~ScriptedEffect() override { --script_->alive; }
  ScriptedEffect(const ScriptedEffect&) = delete;
  ScriptedEffect& operator=(const ScriptedEffect&) = delete;
  std::string_view id() const override { return id_; }
  std::string_view name() const override { return id_; }
  void tick(plugin::effect::EffectTime time, std::span<uint8_t> frame) override {
    std::lock_guard lock(script_->mutex);
    script_->ticks.push_back(time);
    if (script_->paint) {
      script_->paint(time, frame);
      return;
    }
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = i % 3 == 0 ? 255 : 0;
  }
  void set_frame_info(uint64_t, uint64_t) override {}
  void apply_params(nlohmann::json params) override {
    std::lock_guard lock(script_->mutex);
    script_->params.push_back(std::move(params));
  }
  bool is_active() const override {
    std::lock_guard lock(script_->mutex);
    return script_->active;
  }
  void request_stop() noexcept override { ++script_->stop_requests; }

 private:
  std::string id_;
  std::shared_ptr<EffectScript> script_;
};

inline common::Result<std::unique_ptr<plugin::effect::Effect>> ScriptedCatalog::instantiate_effect(
    std::string_view id) const {
  std::shared_ptr<EffectScript> script;
  {
    std::lock_guard lock(mutex_);
    auto it = effects_.find(std::string(id));
    if (it == effects_.end()) return common::fail("Effect '" + std::string(id) + "' not found");
    script = it->second.second;
  }
  std::lock_guard lock(script->mutex);
  ++script->attempts;
  if (script->refuse) return common::fail(*script->refuse);
  if (script->refuse_now) {
    if (auto refused = script->refuse_now()) return common::fail(*refused);
  }
  ++script->instances;
  return std::unique_ptr<plugin::effect::Effect>(std::make_unique<ScriptedEffect>(std::string(id), script));
}

class RecordingTelemetry final : public telemetry::Telemetry {
 public:
  bool is_enabled() const override { return true; }
  void capture(std::string_view event, nlohmann::json properties) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(properties));
  }
  void capture_ws_client_connected(const std::filesystem::path&) override {}
  void set_enabled(const std::filesystem::path&, bool) override {}

  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// Every channel of every LED set to `value`.
inline void fill(std::span<uint8_t> frame, uint8_t value) {
  for (auto& channel : frame) channel = value;
}

}  // namespace runner_test
