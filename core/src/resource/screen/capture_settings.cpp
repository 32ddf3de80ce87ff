#include "resource/screen/capture_settings.h"

#include "common/text.h"

#include <algorithm>
#include <array>
#include <string>

namespace resource::screen {

uint32_t snap_capture_pixels(uint32_t pixels) {
  static constexpr std::array<uint32_t, 10> kBudgets = {576,    2304,   3600,   14400,  57600,
                                                        129600, 230400, 518400, 921600, 2073600};
  if (pixels == 0) return 0;
  uint32_t best = kBudgets.front();
  for (uint32_t budget : kBudgets) {
    auto distance = [&](uint32_t b) { return b > pixels ? b - pixels : pixels - b; };
    if (distance(budget) <= distance(best)) best = budget;  // ascending, so ties go to the larger
  }
  return best;
}

uint8_t clamp_capture_fps(uint32_t fps) { return static_cast<uint8_t>(std::clamp<uint32_t>(fps, 1, 60)); }

std::optional<CaptureMethod> parse_capture_method(std::string_view name) {
  std::string lower = common::ascii_lower(name);
  if (lower == "dxgi") return CaptureMethod::Dxgi;
  if (lower == "gdi") return CaptureMethod::Gdi;
  if (lower == "graphics") return CaptureMethod::Graphics;
  return std::nullopt;
}

std::string_view capture_method_name(CaptureMethod method) {
  switch (method) {
    case CaptureMethod::Dxgi: return "dxgi";
    case CaptureMethod::Gdi: return "gdi";
    case CaptureMethod::Graphics: return "graphics";
  }
  return "dxgi";
}

bool CaptureSettings::set_max_pixels(uint32_t pixels) {
  uint32_t snapped = snap_capture_pixels(pixels);
  if (max_pixels_.exchange(snapped) == snapped) return false;
  invalidate();
  return true;
}

void CaptureSettings::set_method(CaptureMethod method) {
  method_.store(method);
  invalidate();
}

void CaptureSettings::set_invalidation_listener(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

void CaptureSettings::invalidate() {
  std::function<void()> listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  // Called unlocked: the listener may drop the last hold on its owner, which then removes itself.
  if (listener) listener();
  generation_.fetch_add(1);
}

void CaptureSettings::apply(const api::dto::ScreenCaptureConfigDto& config) {
  set_max_pixels(config.max_pixels);
  set_fps(config.fps);
  if (auto method = parse_capture_method(config.method)) set_method(*method);
}

api::dto::ScreenCaptureConfigDto CaptureSettings::to_dto() const {
  return api::dto::ScreenCaptureConfigDto{max_pixels(), fps(), std::string(capture_method_name(method()))};
}

}  // namespace resource::screen
