#include "plugin/effect/runtime/lua_effect.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "common/failure_throttle.h"
#include "common/json.h"
#include "logger/log.h"
#include "model/screen_region.h"
#include "plugin/core/bootstrap.h"
#include "plugin/core/held.h"
#include "plugin/core/lua/convert.h"
#include "plugin/core/lua/print.h"
#include "plugin/core/lua/state.h"
#include "plugin/effect/runtime/color.h"
#include "plugin/effect/runtime/color_buffer.h"
#include "plugin/effect/runtime/spectrum.h"
#include "resource/audio/capture.h"
#include "resource/media/album_art.h"
#include "resource/screen/capture_service.h"
#include "resource/screen/grid.h"

namespace plugin::effect::runtime {
namespace {

namespace lua = plugin::core::lua;

constexpr std::string_view kLogTarget = lua::kEffectRuntimeLogTarget;
// Distinct failure texts remembered per instance and source; further ones share one throttled report.
constexpr size_t kMaxFailureCauses = 32;

// The screen source of one instance, shared with its screen functions.
struct ScreenShared {
  std::mutex mutex;
  resource::screen::SampleRequest request;
  std::unique_ptr<resource::screen::ScreenCaptureHandle> handle;
  std::atomic<bool> frame_ready{false};
  // The capture failure logged last, until a capture works or the display changes: a failure that
  // repeats on every call is logged once.
  std::optional<std::string> reported_failure;

  // Logs a capture failure unless it is the one logged last; `key` tells failures apart.
  void report_failure(std::string key, logger::Level level, std::string_view message,
                      std::span<const logger::Field> fields,
                      const std::source_location& where = std::source_location::current()) {
    if (reported_failure == key) return;
    reported_failure = std::move(key);
    logger::log(level, kLogTarget, message, fields, where);
  }
};

// The album-art source of one instance, shared with media.album_art.
struct AlbumShared {
  std::mutex mutex;
  std::vector<uint32_t> samples;
};

bool has_permission(const registry::EffectPluginEntry& entry, std::string_view permission) {
  const auto& list = entry.info.permissions;
  return std::find(list.begin(), list.end(), permission) != list.end();
}

std::optional<uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

std::optional<nlohmann::json> take_member(nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  nlohmann::json value = std::move(*it);
  object.erase(it);
  return value;
}

// The grid size arguments of the picture functions: non-negative integers, 0 counting as 1, at
// most kMaxGridCells cells in all.
std::pair<uint32_t, uint32_t> check_grid(lua_State* L) {
  lua_Integer columns = luaL_checkinteger(L, 1);
  lua_Integer rows = luaL_checkinteger(L, 2);
  luaL_argcheck(L, columns >= 0, 1, "non-negative integer expected");
  luaL_argcheck(L, rows >= 0, 2, "non-negative integer expected");
  uint64_t c = std::max<uint64_t>(1, static_cast<uint64_t>(columns));
  uint64_t r = std::max<uint64_t>(1, static_cast<uint64_t>(rows));
  if (c > kMaxGridCells || r > kMaxGridCells || c * r > kMaxGridCells) {
    luaL_error(L, "grid of %I x %I cells is larger than %I cells", static_cast<lua_Integer>(c),
               static_cast<lua_Integer>(r), static_cast<lua_Integer>(kMaxGridCells));
  }
  return {static_cast<uint32_t>(c), static_cast<uint32_t>(r)};
}

void push_grid(lua_State* L, uint32_t columns, uint32_t rows, const std::vector<uint32_t>& samples) {
  lua_createtable(L, 0, 3);
  lua_pushinteger(L, columns);
  lua_setfield(L, -2, "width");
  lua_pushinteger(L, rows);
  lua_setfield(L, -2, "height");
  lua_createtable(L, static_cast<int>(samples.size()), 0);
  for (size_t i = 0; i < samples.size(); ++i) {
    lua_pushinteger(L, samples[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "pixels");
}

int host_hsv_to_rgb(lua_State* L) {
  float hue = to_float(luaL_checknumber(L, 1));
  float saturation = to_float(luaL_checknumber(L, 2));
  float value = to_float(luaL_checknumber(L, 3));
  auto rgb = hsv_to_rgb_u8(hue, saturation, value);
  for (uint8_t c : rgb) lua_pushinteger(L, c);
  return 3;
}

void push_screen_table(lua_State* L, std::string id, std::shared_ptr<resource::screen::ScreenCaptureService> service,
                       std::shared_ptr<ScreenShared> screen) {
  lua_createtable(L, 0, 2);
  lua::push_host_function(L, [service](lua_State* L) -> int {
    if (!service) return luaL_error(L, "screen capture is not available");
    auto displays = service->enumerate_displays();
    if (!displays) return luaL_error(L, "%s", displays.error().c_str());
    lua_createtable(L, static_cast<int>(displays->size()), 0);
    for (size_t i = 0; i < displays->size(); ++i) {
      lua::json_to_lua(L, (*displays)[i].to_json());
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
  });
  lua_setfield(L, -2, "list_displays");
  lua::push_host_function(L, [id = std::move(id), service, screen](lua_State* L) -> int {
    auto [columns, rows] = check_grid(L);
    std::lock_guard lock(screen->mutex);
    auto& request = screen->request;
    if (!service) {
      screen->frame_ready.store(false);
      lua_pushnil(L);
      return 1;
    }
    request.columns = columns;
    request.rows = rows;
    request.samples.resize(static_cast<size_t>(columns) * rows, 0);
    if (!request.display_size) request.display_size = service->find_display(request.display_index);
    if (!screen->handle) {
      auto handle = service->acquire_capturer(request.display_index);
      if (!handle) {
        const logger::Field fields[] = {
            {"plugin", id}, {"display_index", request.display_index}, {"err", handle.error()}};
        screen->report_failure("subscription:" + handle.error(), logger::Level::Error,
                               "[plugins] Failed to init screen subscription", fields);
        screen->frame_ready.store(false);
        lua_pushnil(L);
        return 1;
      }
      screen->handle = std::move(*handle);
    }
    auto delivered = screen->handle->capture_frame(request);
    if (!delivered) {
      const logger::Field fields[] = {{"plugin", id}, {"err", delivered.error()}};
      screen->report_failure("capture:" + delivered.error(), logger::Level::Warn, "[plugins] Screen capture error",
                             fields);
      screen->handle.reset();
      request.reset_memo();
      screen->frame_ready.store(false);
      lua_pushnil(L);
      return 1;
    }
    screen->reported_failure.reset();
    screen->frame_ready.store(*delivered);
    if (!*delivered) {
      lua_pushnil(L);
      return 1;
    }
    push_grid(L, columns, rows, request.samples);
    // Which part of the display the grid covers, so an effect can lay an edge out along its LEDs.
    lua::create_string(L, manager::kScreenRegionKinds[static_cast<size_t>(request.region.kind)]);
    lua_setfield(L, -2, "region");
    return 1;
  });
  lua_setfield(L, -2, "capture");
}

void push_audio_table(lua_State* L, std::string id, std::shared_ptr<resource::audio::AudioCapture> capture,
                      std::shared_ptr<EffectAudioState> audio) {
  lua_createtable(L, 0, 1);
  lua::push_host_function(L, [id = std::move(id), capture, audio](lua_State* L) -> int {
    double requested = luaL_checknumber(L, 1);
    // Below 2 (NaN and negatives included) is 1; above 256 is 256.
    uint32_t group = requested >= 256.0 ? 256 : (requested >= 2.0 ? static_cast<uint32_t>(requested) : 1);
    std::lock_guard lock(audio->mutex);
    if (!capture || !audio->device_index) {
      lua_pushnil(L);
      return 1;
    }
    auto amplitude = effect_audio_spectrum(*audio, *capture, id, *audio->device_index, group);
    if (!amplitude) {
      lua_pushnil(L);
      return 1;
    }
    lua_createtable(L, 0, 2);
    lua_pushnumber(L, *amplitude);
    lua_setfield(L, -2, "amplitude");
    lua_createtable(L, static_cast<int>(kSpectrumBins), 0);
    for (size_t i = 0; i < kSpectrumBins; ++i) {
      lua_pushnumber(L, audio->smoothed[i]);
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, "bins");
    return 1;
  });
  lua_setfield(L, -2, "capture");
}

void push_media_table(lua_State* L, std::shared_ptr<resource::media::AlbumArtSource> source,
                      std::shared_ptr<AlbumShared> album) {
  lua_createtable(L, 0, 1);
  lua::push_host_function(L, [source, album](lua_State* L) -> int {
    auto [columns, rows] = check_grid(L);
    std::lock_guard lock(album->mutex);
    auto art = source ? source->current_album_art() : nullptr;
    if (!art) {
      lua_pushnil(L);
      return 1;
    }
    resource::screen::BgraView view{art->bgra.data(), art->bgra.size(), art->width, art->height, art->stride};
    resource::screen::sample_grid(view, columns, rows, album->samples);
    push_grid(L, columns, rows, album->samples);
    return 1;
  });
  lua_setfield(L, -2, "album_art");
}

}  // namespace

struct LuaEffect::Impl {
  registry::EffectPluginEntry entry;
  std::shared_ptr<const ::common::PluginRef> plugin;
  EffectServices services;
  std::shared_ptr<ScreenShared> screen;
  std::shared_ptr<EffectAudioState> audio;
  std::shared_ptr<AlbumShared> album;
  std::optional<core::bootstrap::PreparedLuaState> prepared;
  // Declared after the state, so they are released before it closes.
  lua::LuaRef module;
  lua::LuaRef buffer;
  ColorBufferRecord* record = nullptr;
  uint64_t width = 0;
  uint64_t height = 0;

  std::optional<common::FailureThrottle> tick_failures;

  lua::LuaState& state() { return prepared->lua; }
  lua_State* L() { return prepared->lua.get(); }

  // Calls the module table's hook `name` when it is a function; `push_args` pushes its arguments
  // and returns their count. Sets `found` when the hook was there.
  template <class PushArgs>
  common::Status call_hook(const char* name, PushArgs&& push_args, bool* found = nullptr) {
    ::common::PluginCallScope mark(plugin, name, services.hook_time_limit);
    lua::DeadlineGuard deadline(state(), services.hook_time_limit);
    return lua::protected_call(L(), 0, [&](lua_State* L) -> int {
      module.push(L);
      if (lua_getfield(L, -1, name) != LUA_TFUNCTION) return 0;
      if (found) *found = true;
      int args = push_args(L);
      lua_call(L, args, 0);
      return 0;
    });
  }

  void report_tick_failure(const std::string& error) {
    auto repeats = tick_failures->admit(error);
    if (!repeats) return;
    std::vector<logger::Field> fields{{"plugin", entry.info.id}, {"err", error}};
    if (*repeats > 0) fields.emplace_back("repeats", *repeats);
    // The error is the script's text: it counts against the effect's share of the log.
    logger::log(logger::Level::Warn, kLogTarget, "[plugins] Lua effect tick failed", fields,
                std::source_location::current(), entry.info.id);
  }
};

common::Result<std::unique_ptr<LuaEffect>> install_effect_host_api(const registry::EffectPluginEntry& entry,
                                                                   const EffectServices& services) {
  auto impl = std::make_unique<LuaEffect::Impl>();
  impl->entry = entry;
  impl->plugin = std::make_shared<const ::common::PluginRef>(::common::PluginRef{entry.info.id, entry.info.version});
  impl->services = services;
  const std::string& id = impl->entry.info.id;

  core::bootstrap::LuaBootstrapOptions options{id, impl->entry.info.dir, "plugins", nullptr};
  auto prepared = core::bootstrap::prepare_lua_state(options);
  if (!prepared) return std::move(prepared).take_error();
  impl->prepared.emplace(std::move(*prepared));
  lua_State* L = impl->L();

  if (has_permission(entry, "screen:capture")) impl->screen = std::make_shared<ScreenShared>();
  impl->tick_failures.emplace(kTickWarningInterval, kMaxFailureCauses, services.now);
  if (has_permission(entry, "audio:capture")) {
    impl->audio = std::shared_ptr<EffectAudioState>(default_band_weights());
    impl->audio->failures = common::FailureThrottle(kTickWarningInterval, kMaxFailureCauses, services.now);
  }
  if (has_permission(entry, "media:album_art")) impl->album = std::make_shared<AlbumShared>();

  auto installed = lua::protected_call(L, 0, [&](lua_State* L) -> int {
    lua::push_plugin_print(L, kLogTarget, id);
    lua_setglobal(L, "print");
    lua_createtable(L, 0, 2);
    lua::push_host_log(L, kLogTarget, id);
    lua_setfield(L, -2, "log");
    lua_pushcfunction(L, host_hsv_to_rgb);
    lua_setfield(L, -2, "hsv_to_rgb");
    lua_setglobal(L, "host");
    if (impl->screen) {
      push_screen_table(L, id, services.screen, impl->screen);
      lua_setglobal(L, "screen");
    }
    if (impl->audio) {
      push_audio_table(L, id, services.audio, impl->audio);
      lua_setglobal(L, "audio");
    }
    if (impl->album) {
      push_media_table(L, services.album_art, impl->album);
      lua_setglobal(L, "media");
    }
    return 0;
  });
  if (!installed) return std::move(installed).take_error();

  auto cut_off = [](const lua::DeadlineGuard& deadline, common::Status failed) -> common::Error {
    if (!deadline.expired()) return std::move(failed).take_error();
    return common::fail(std::string(kLoadCutOffText) + failed.error());
  };
  {
    ::common::PluginCallScope mark(impl->plugin, "entry script", services.hook_time_limit);
    lua::DeadlineGuard deadline(impl->state(), services.hook_time_limit);
    auto loaded = core::bootstrap::load_chunk(L, impl->entry.info.entry_path);
    if (!loaded) return cut_off(deadline, std::move(loaded));
  }
  impl->module = lua::LuaRef::pop(L);

  {
    ::common::PluginCallScope mark(impl->plugin, "on_init", services.hook_time_limit);
    lua::DeadlineGuard deadline(impl->state(), services.hook_time_limit);
    auto initialised = lua::protected_call(L, 0, [&](lua_State* L) -> int {
      impl->module.push(L);
      int type = lua_getfield(L, -1, "on_init");
      if (type == LUA_TNIL) return 0;
      if (type != LUA_TFUNCTION) return luaL_error(L, "error converting Lua %s to function", lua_typename(L, type));
      lua_call(L, 0, 0);
      return 0;
    });
    if (!initialised) return cut_off(deadline, std::move(initialised));
  }

  auto buffer = lua::protected_call(L, 1, [&](lua_State* L) -> int {
    impl->record = push_color_buffer(L);
    return 1;
  });
  if (!buffer) return std::move(buffer).take_error();
  impl->buffer = lua::LuaRef::pop(L);

  return std::make_unique<LuaEffect>(std::move(impl));
}

LuaEffect::LuaEffect(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LuaEffect::~LuaEffect() {
  if (impl_->audio) {
    std::optional<uint64_t> device;
    {
      std::lock_guard lock(impl_->audio->mutex);
      device = std::exchange(impl_->audio->device_index, std::nullopt);
    }
    if (device && impl_->services.audio) impl_->services.audio->release_capture(*device);
  }
  // A stop request ended the last calls; on_shutdown still gets a bounded call, and the close
  // after it (which runs the script's finalizers) the rest of the same time limit.
  impl_->state().clear_stop();
  impl_->state().set_deadline(lua::LuaState::Clock::now() + impl_->services.hook_time_limit);
  (void)impl_->call_hook("on_shutdown", [](lua_State*) { return 0; });
  ::common::PluginCallScope mark(impl_->plugin, "on_shutdown", impl_->services.hook_time_limit);
  impl_.reset();
}

std::string_view LuaEffect::id() const { return impl_->entry.info.id; }
std::string_view LuaEffect::name() const { return impl_->entry.info.name; }

void LuaEffect::tick(EffectTime time, std::span<uint8_t> frame) {
  auto& impl = *impl_;
  size_t leds = frame.size() / 3;
  double t = static_cast<double>(time.seconds) + static_cast<double>(time.nanos) / 1e9;
  auto w = static_cast<lua_Integer>(impl.width != 0 ? impl.width : leds);
  auto h = static_cast<lua_Integer>(impl.height != 0 ? impl.height : 1);
  bool found = false;
  impl.record->attach(frame.data(), leds);
  auto status = impl.call_hook(
      "on_tick",
      [&](lua_State* L) {
        lua_pushnumber(L, t);
        impl.buffer.push(L);
        lua_pushinteger(L, w);
        lua_pushinteger(L, h);
        return 4;
      },
      &found);
  impl.record->detach();
  if (found && status) return;
  std::fill(frame.begin(), frame.end(), uint8_t{0});
  if (found && !impl.state().stop_requested()) impl.report_tick_failure(status.error());
}

void LuaEffect::set_frame_info(uint64_t width, uint64_t height) {
  impl_->width = width;
  impl_->height = height;
}

void LuaEffect::apply_params(nlohmann::json params) {
  auto& impl = *impl_;
  if (!params.is_object()) return;
  auto screen_index = take_member(params, "__screen_index");
  auto screen_region = take_member(params, "__screen_region");
  auto audio_index = take_member(params, "__audio_device_index");

  if (impl.screen) {
    auto& screen = *impl.screen;
    std::lock_guard lock(screen.mutex);
    auto index = screen_index ? non_negative_integer(*screen_index) : std::nullopt;
    if (index && *index != screen.request.display_index) {
      screen.request.display_index = *index;
      screen.request.display_size = impl.services.screen ? impl.services.screen->find_display(*index) : std::nullopt;
      screen.handle.reset();
      screen.request.reset_memo();
      screen.frame_ready.store(false);
      screen.reported_failure.reset();
    }
    manager::ScreenRegion region;
    if (screen_region && manager::decode(common::json::from_nlohmann(*screen_region), region).ok() &&
        !(region == screen.request.region)) {
      screen.request.region = region;
      ++screen.request.region_key;
    }
  }

  if (impl.audio && impl.services.audio) {
    auto index = audio_index ? non_negative_integer(*audio_index) : std::nullopt;
    auto& audio = *impl.audio;
    std::lock_guard lock(audio.mutex);
    if (index && audio.device_index != index) {
      if (audio.device_index) impl.services.audio->release_capture(*audio.device_index);
      audio.device_index = index;
      audio.reset_levels();
      auto attached = impl.services.audio->ensure_capture(*index);
      if (!attached && !resource::audio::is_quiet_capture_error(attached.error())) {
        logger::error(kLogTarget, "[plugins] Failed to attach audio capture",
                      {{"plugin", impl.entry.info.id}, {"device_index", *index}, {"err", attached.error()}});
      }
    }
  }

  (void)impl.call_hook("on_params", [&](lua_State* L) {
    lua_createtable(L, 0, static_cast<int>(params.size()));
    for (const auto& [key, value] : params.items()) {
      lua_pushlstring(L, key.data(), key.size());
      lua::json_to_lua(L, value);
      lua_rawset(L, -3);
    }
    return 1;
  });
}

bool LuaEffect::is_active() const { return !impl_->screen || impl_->screen->frame_ready.load(); }

void LuaEffect::request_stop() noexcept { impl_->state().request_stop(); }

common::Result<std::unique_ptr<Effect>> LuaEffectFactory::create(const registry::EffectPluginEntry& entry) const {
  if (services_.left_behind && services_.left_behind->holds(entry.info.id, entry.info.version)) {
    return common::fail(core::held_plugin_error(entry.info.id, entry.info.version));
  }
  auto effect = install_effect_host_api(entry, services_);
  if (!effect) return std::move(effect).take_error();
  return std::unique_ptr<Effect>(std::move(*effect));
}

}  // namespace plugin::effect::runtime
