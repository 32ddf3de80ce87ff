#include "manager/runner/runtime.h"

#include "manager/runner/effect_stop.h"

#include <algorithm>
#include <cmath>

namespace manager::runner {

namespace {

plugin::effect::EffectTime to_effect_time(Duration elapsed) {
  if (elapsed < Duration::zero()) elapsed = Duration::zero();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return {static_cast<uint64_t>(nanos / 1'000'000'000), static_cast<uint32_t>(nanos % 1'000'000'000)};
}

Duration since(Instant now, Instant earlier) { return now > earlier ? now - earlier : Duration::zero(); }

// Resizing keeps the first LEDs, cuts the rest and pads with black.
void resize_leds(ColorBuffer& buffer, uint64_t leds) { buffer.resize(static_cast<size_t>(leds) * 3, 0); }

void tick(plugin::effect::Effect& effect, Duration elapsed, ColorBuffer& buffer) {
  effect.tick(to_effect_time(elapsed), std::span<uint8_t>(buffer.data(), buffer.size()));
}

}  // namespace

uint64_t grid_led_count(uint64_t width, uint64_t height) {
  if (width != 0 && height > UINT64_MAX / width) return 1;
  return std::max<uint64_t>(width * height, 1);
}

void TurnOffEffect::tick(plugin::effect::EffectTime, std::span<uint8_t> frame) {
  std::fill(frame.begin(), frame.end(), uint8_t{0});
}

namespace {

thread_local EffectStopList* t_effect_stop_list = nullptr;

// An effect listed in its runner's stop list while it lives.
class ListedEffect final : public plugin::effect::Effect {
 public:
  ListedEffect(EffectPtr inner, EffectStopList& list) : inner_(std::move(inner)), list_(list) {
    list_.add(inner_.get());
  }
  ~ListedEffect() override { list_.remove(inner_.get()); }
  std::string_view id() const override { return inner_->id(); }
  std::string_view name() const override { return inner_->name(); }
  void tick(plugin::effect::EffectTime time, std::span<uint8_t> frame) override { inner_->tick(time, frame); }
  void set_frame_info(uint64_t width, uint64_t height) override { inner_->set_frame_info(width, height); }
  void apply_params(nlohmann::json params) override { inner_->apply_params(std::move(params)); }
  bool is_active() const override { return inner_->is_active(); }
  void request_stop() noexcept override { inner_->request_stop(); }

 private:
  EffectPtr inner_;
  EffectStopList& list_;
};

}  // namespace

EffectStopList* thread_effect_stop_list() { return t_effect_stop_list; }
void set_thread_effect_stop_list(EffectStopList* list) { t_effect_stop_list = list; }

common::Result<EffectPtr> instantiate_segment_effect(const plugin::effect::catalog::EffectCatalog& catalog,
                                                     std::string_view effect_id, uint64_t width, uint64_t height,
                                                     const nlohmann::json& params) {
  if (effect_id == kTurnOffEffect) return EffectPtr(std::make_unique<TurnOffEffect>());
  auto made = catalog.instantiate_effect(effect_id);
  if (!made) return std::move(made).take_error();
  EffectPtr effect = std::move(*made);
  if (auto* list = thread_effect_stop_list()) effect = std::make_unique<ListedEffect>(std::move(effect), *list);
  effect->set_frame_info(width, height);
  effect->apply_params(params);
  return effect;
}

common::Result<SegmentRuntime> create_segment_runtime(const plugin::effect::catalog::EffectCatalog& catalog,
                                                      const SegmentEffectConfig& config, uint64_t width,
                                                      uint64_t height, Instant now) {
  auto effect = instantiate_segment_effect(catalog, config.effect_id, width, height, config.params);
  if (!effect) return std::move(effect).take_error();
  const uint64_t leds = grid_led_count(width, height);
  SegmentRuntime runtime;
  runtime.effect_id = config.effect_id;
  resize_leds(runtime.displayed, leds);
  runtime.fade_from.emplace();
  resize_leds(*runtime.fade_from, leds);
  runtime.fade_started_at = now;
  runtime.time_base = config.selected_at;
  if (config.paused) runtime.paused_since = now;
  runtime.effect = std::move(*effect);
  runtime.revision = config.revision;
  runtime.width = width;
  runtime.height = height;
  runtime.paused = config.paused;
  return runtime;
}

common::Status update_segment_runtime(const plugin::effect::catalog::EffectCatalog& catalog, SegmentRuntime& runtime,
                                      const SegmentEffectConfig& config, uint64_t width, uint64_t height, Instant now) {
  runtime.paused = config.paused;
  if (config.effect_id == runtime.effect_id && config.selected_at == runtime.time_base && width == runtime.width &&
      height == runtime.height) {
    runtime.pending.reset();
    runtime.failed_switch.reset();
    if (config.revision != runtime.revision) {
      runtime.revision = config.revision;
      runtime.effect->apply_params(config.params);
    }
    return {};
  }
  if (runtime.failed_switch) {
    if (*runtime.failed_switch == FailedSwitch{config.effect_id, config.selected_at, width, height, config.revision}) {
      return {};
    }
    runtime.failed_switch.reset();
  }
  auto& pending = runtime.pending;
  if (pending && pending->effect_id == config.effect_id && pending->time_base == config.selected_at &&
      pending->width == width && pending->height == height) {
    if (config.revision != pending->revision) {
      pending->revision = config.revision;
      pending->effect->apply_params(config.params);
    }
    return {};
  }
  auto effect = instantiate_segment_effect(catalog, config.effect_id, width, height, config.params);
  if (!effect) return std::move(effect).take_error();
  pending.emplace();
  pending->effect_id = config.effect_id;
  resize_leds(pending->buffer, grid_led_count(width, height));
  pending->time_base = config.selected_at;
  pending->requested_at = now;
  pending->effect = std::move(*effect);
  pending->revision = config.revision;
  pending->width = width;
  pending->height = height;
  return {};
}

void SegmentRuntime::render_frame(Instant now) {
  if (paused) {
    if (!paused_since) paused_since = now;
    return;
  }
  if (paused_since) {
    paused_total += since(now, *paused_since);
    paused_since.reset();
  }
  if (pending && pending->ready) {
    const uint64_t next_leds = grid_led_count(pending->width, pending->height);
    resize_leds(displayed, next_leds);
    fade_from = std::move(displayed);
    displayed = ColorBuffer();
    effect_id = std::move(pending->effect_id);
    time_base = pending->time_base;
    revision = pending->revision;
    width = pending->width;
    height = pending->height;
    effect = std::move(pending->effect);
    pending.reset();
    paused_total = Duration::zero();
    paused_since.reset();
    fade_started_at = now;
    fade_duration = kFadeDuration;
  }
  const uint64_t leds = grid_led_count(width, height);
  resize_leds(displayed, leds);
  Duration elapsed = since(now, time_base);
  elapsed = elapsed > paused_total ? elapsed - paused_total : Duration::zero();
  if (!fade_from) {
    tick(*effect, elapsed, displayed);
  } else {
    resize_leds(fade_to, leds);
    tick(*effect, elapsed, fade_to);
    float progress = 1.0F;
    if (fade_duration > Duration::zero()) {
      const float done = std::chrono::duration<float>(since(now, fade_started_at)).count();
      const float total = std::chrono::duration<float>(fade_duration).count();
      progress = std::min(done / total, 1.0F);
    }
    resize_leds(*fade_from, leds);
    const auto& from = *fade_from;
    for (size_t i = 0; i < displayed.size(); ++i) {
      const float a = from[i];
      const float b = fade_to[i];
      const float v = std::round((b - a) * progress + a);
      displayed[i] = static_cast<uint8_t>(std::clamp(v, 0.0F, 255.0F));
    }
    if (progress >= 1.0F) {
      fade_from.reset();
      std::swap(displayed, fade_to);
      fade_to.clear();
    }
  }
  advance_pending_switch(now);
}

void SegmentRuntime::advance_pending_switch(Instant now) {
  if (!pending || pending->ready) return;
  if (since(now, pending->requested_at) <= kPendingSwitchLimit) {
    resize_leds(pending->buffer, grid_led_count(pending->width, pending->height));
    tick(*pending->effect, since(now, pending->time_base), pending->buffer);
    if (pending->effect->is_active()) pending->ready = true;
    return;
  }
  failed_switch =
      FailedSwitch{pending->effect_id, pending->time_base, pending->width, pending->height, pending->revision};
  pending.reset();
}

common::Status set_controller_output_led_count(resource::controller::LockedController& controller,
                                               std::string_view output_id, uint64_t leds_count, bool black) {
  auto guard = controller.lock();
  if (!guard) return common::fail(std::string(resource::controller::kControllerLockBroken));
  if (auto set = (*guard)->set_output_led_count(output_id, leds_count); !set) return set;
  if (black) {
    resource::controller::Frame frame;
    frame.emplace_back(std::string(output_id), resource::controller::Rgb(static_cast<size_t>(leds_count) * 3, 0));
    if (auto written = (*guard)->update(frame); !written) return written;
  }
  return {};
}

}  // namespace manager::runner
