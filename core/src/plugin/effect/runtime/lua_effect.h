#pragma once
// The effect behind every effect plugin: the plugin's script in a Lua state of its own, its module
// table's hooks on_init, on_params, on_tick and on_shutdown, and the globals it may call (print,
// host, and with their permissions screen, audio and media).
//
// Calls into the script are bounded: a call that runs past its time limit, or that is running
// when the owner asks the effect to stop, ends with a Lua error (a failed tick shows black).

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/left_behind.h"
#include "common/result.h"
#include "plugin/core/lua/state.h"
#include "plugin/effect/catalog.h"
#include "plugin/effect/effect.h"
#include "plugin/effect/registry.h"

namespace resource::audio {
class AudioCapture;
}
namespace resource::screen {
class ScreenCaptureService;
}
namespace resource::media {
class AlbumArtSource;
}

namespace plugin::effect::runtime {

// Largest grid (columns x rows) that screen.capture and media.album_art sample: a 1920 x 1080
// picture. Larger requests are argument errors.
inline constexpr uint64_t kMaxGridCells = 2073600;

// After the first warning for a tick failure, the same failure is reported again at most this often.
inline constexpr std::chrono::seconds kTickWarningInterval{10};

// What effects read besides their scripts. Any of them may be absent: then audio.capture and
// screen.capture give nil, screen.list_displays raises, and media.album_art gives nil.
struct EffectServices {
  std::shared_ptr<resource::audio::AudioCapture> audio;
  std::shared_ptr<resource::screen::ScreenCaptureService> screen;
  std::shared_ptr<resource::media::AlbumArtSource> album_art;
  // The time limit of one call into a script.
  std::chrono::steady_clock::duration hook_time_limit = core::lua::kHookTimeLimit;
  // The clock of the tick-warning throttle (tests step it); empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Threads given up on while stuck in an effect; a plugin version they hold is not started.
  std::shared_ptr<::common::LeftBehindThreads> left_behind;
};

class LuaEffect;

// Creates the instance of an effect plugin: prepares its state, installs the globals, runs the
// entry script and on_init. The first failure gives its text and nothing of the instance survives.
common::Result<std::unique_ptr<LuaEffect>> install_effect_host_api(const registry::EffectPluginEntry& entry,
                                                                   const EffectServices& services);

class LuaEffect final : public Effect {
 public:
  struct Impl;

  explicit LuaEffect(std::unique_ptr<Impl> impl);
  // Releases the audio device, then runs on_shutdown (errors ignored).
  ~LuaEffect() override;
  LuaEffect(const LuaEffect&) = delete;
  LuaEffect& operator=(const LuaEffect&) = delete;

  std::string_view id() const override;
  std::string_view name() const override;
  void tick(EffectTime time, std::span<uint8_t> frame) override;
  void set_frame_info(uint64_t width, uint64_t height) override;
  void apply_params(nlohmann::json params) override;
  bool is_active() const override;
  void request_stop() noexcept override;

 private:
  std::unique_ptr<Impl> impl_;
};

// The factory the effect catalog asks for a running instance: a LuaEffect over the services. A
// plugin version that a thread left behind holds gets no instance (held_plugin_error).
class LuaEffectFactory final : public catalog::EffectFactory {
 public:
  explicit LuaEffectFactory(EffectServices services) : services_(std::move(services)) {}
  common::Result<std::unique_ptr<Effect>> create(const registry::EffectPluginEntry& entry) const override;

 private:
  EffectServices services_;
};

}  // namespace plugin::effect::runtime
