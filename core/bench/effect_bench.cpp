// Per-frame costs of effects: the audio spectrum step, and ticks of Lua effects (a shipped one and
// an empty on_tick, the runtime's own cost).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/effect/registry.h"
#include "plugin/effect/runtime/color.h"
#include "plugin/effect/runtime/lua_effect.h"
#include "plugin/effect/runtime/spectrum.h"
#include "shipped_catalog.h"
#include "support/fake_audio_capture.h"
#include "support/fake_screen_capture.h"

namespace {

using plugin::effect::runtime::default_band_weights;
using plugin::effect::runtime::effect_audio_spectrum;

// One audio.capture call: read 256 samples, transform, band levels, groups, smoothing.
void BM_SpectrumStep(benchmark::State& bench) {
  test_support::FakeAudioCapture capture;
  std::vector<float> samples(256);
  for (size_t n = 0; n < samples.size(); ++n) samples[n] = 0.02f * std::sin(0.3f * static_cast<float>(n));
  capture.set_samples(samples);
  auto state = default_band_weights();
  auto width = static_cast<uint32_t>(bench.range(0));
  for (auto _ : bench) {
    std::lock_guard lock(state->mutex);
    benchmark::DoNotOptimize(effect_audio_spectrum(*state, capture, "bench", 0, width));
  }
}
BENCHMARK(BM_SpectrumStep)->Arg(1)->Arg(4);

using plugin::effect::EffectTime;
using plugin::effect::runtime::EffectServices;
using plugin::effect::runtime::install_effect_host_api;
using plugin::effect::runtime::LuaEffect;

// A shipped effect, with a screen and a sound source that always have something to give: a
// still picture, and samples loud enough to light most of the spectrum.
std::unique_ptr<LuaEffect> shipped_effect(const std::string& id) {
  namespace registry = plugin::effect::registry;
  bench_support::load_shipped_effects();
  auto entry = registry::find_effect(id);
  if (!entry) return nullptr;
  static const auto screen = [] {
    auto fake = std::make_shared<test_support::FakeScreenCapture>();
    constexpr uint32_t kWidth = 64, kHeight = 36;
    test_support::FakeScreenCapture::Picture picture{{}, kWidth, kHeight};
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        picture.bgra.insert(picture.bgra.end(), {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 7),
                                                 static_cast<uint8_t>((x ^ y) * 5), 0xFF});
      }
    }
    fake->set_displays({{0, "bench", kWidth, kHeight, false}});
    fake->set_picture(0, std::move(picture));
    return fake;
  }();
  static const auto audio = [] {
    auto fake = std::make_shared<test_support::FakeAudioCapture>();
    std::vector<float> samples(256);
    for (size_t n = 0; n < samples.size(); ++n) {
      for (int k = 1; k < 40; ++k) samples[n] += 0.5f / static_cast<float>(k) * std::sin(0.077f * k * n);
    }
    fake->set_samples(samples);
    return fake;
  }();
  EffectServices services;
  services.screen = screen;
  services.audio = audio;
  auto effect = install_effect_host_api(*entry, services);
  if (!effect.ok()) return nullptr;
  (*effect)->apply_params({{"__screen_index", 0}, {"__audio_device_index", 0}});
  return std::move(*effect);
}

// An effect whose init.lua is `script`, in a folder of its own below the system's temporary folder.
std::unique_ptr<LuaEffect> script_effect(const std::string& name, const std::string& script) {
  const auto dir = std::filesystem::temp_directory_path() / ("effect_bench_" + name);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "init.lua") << script;
  plugin::effect::registry::EffectPluginEntry entry;
  entry.info.id = "bench." + name;
  entry.info.name = name;
  entry.info.dir = dir;
  entry.info.entry_path = dir / "init.lua";
  entry.params = std::make_shared<const std::vector<plugin::effect::EffectParam>>();
  auto effect = install_effect_host_api(entry, EffectServices{});
  return effect.ok() ? std::move(*effect) : nullptr;
}

// Ticks at 60 frames a second of simulated time.
void run_ticks(benchmark::State& bench, LuaEffect& effect, size_t leds) {
  std::vector<uint8_t> frame(leds * 3);
  effect.set_frame_info(leds, 1);
  uint64_t frames = 0;
  for (auto _ : bench) {
    const uint64_t nanos = frames++ * 1'000'000'000 / 60;
    effect.tick(EffectTime{nanos / 1'000'000'000, static_cast<uint32_t>(nanos % 1'000'000'000)}, frame);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
}

// core.rainbow_wave with its default parameters (one set_hsv per LED).
void BM_RainbowWaveTick(benchmark::State& bench) {
  auto effect = shipped_effect("core.rainbow_wave");
  if (!effect) {
    bench.SkipWithError("core.rainbow_wave cannot be created");
    return;
  }
  effect->apply_params({{"speed", 30}, {"size", 100}});
  const auto leds = static_cast<size_t>(bench.range(0));
  run_ticks(bench, *effect, leds);
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * leds));  // LEDs a second
}
BENCHMARK(BM_RainbowWaveTick)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Each shipped effect on 1,000 LEDs (a strip) with its default parameters; the screen and sound
// effects read the fake sources above, whose sampling is part of their tick. The time is per tick.
void BM_ShippedEffectTick(benchmark::State& bench, const std::string& id) {
  auto effect = shipped_effect(id);
  if (!effect) {
    bench.SkipWithError("the effect cannot be created");
    return;
  }
  run_ticks(bench, *effect, 1000);
}
BENCHMARK_CAPTURE(BM_ShippedEffectTick, solid_color, std::string("core.solid_color"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShippedEffectTick, breathing, std::string("core.breathing"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShippedEffectTick, rainbow_wave, std::string("core.rainbow_wave"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShippedEffectTick, screen_ambient, std::string("core.screen_ambient"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShippedEffectTick, audio_spectrum, std::string("core.audio_spectrum"))
    ->Unit(benchmark::kMicrosecond);

// The colour buffer per LED: a tick of 1,000 calls of one method, less an empty loop of the same
// length (the Lua loop itself). Each side is the fastest of its runs, so that other work on the
// machine shows as little as it can: ns_per_led is what one call costs.
void BM_ColourBufferPerLed(benchmark::State& bench, const std::string& name, const std::string& call) {
  auto loop = [](const std::string& body) {
    return "return { on_tick = function(t, buf, w, h)\n  local n = buf:len()\n  local set = buf.set\n"
           "  for i = 1, n do " +
           body + " end\nend }\n";
  };
  auto effect = script_effect("buffer_" + name, loop(call));
  auto empty = script_effect("buffer_empty_loop", loop("local _ = i"));
  if (!effect || !empty) {
    bench.SkipWithError("the measuring effects cannot be created");
    return;
  }
  constexpr size_t kLeds = 1000;
  std::vector<uint8_t> frame(kLeds * 3);
  effect->set_frame_info(kLeds, 1);
  empty->set_frame_info(kLeds, 1);
  auto time_of = [&](LuaEffect& e, int ticks) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i) e.tick(EffectTime{0, static_cast<uint32_t>(i)}, frame);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / ticks;
  };
  double base = std::numeric_limits<double>::infinity();
  double with_calls = base;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(frame.data());
    bench.PauseTiming();
    base = std::min(base, time_of(*empty, 50));
    bench.ResumeTiming();
    with_calls = std::min(with_calls, time_of(*effect, 50));
  }
  bench.counters["ns_per_led"] = (with_calls - base) / static_cast<double>(kLeds);
  bench.counters["ns_per_led_with_loop"] = with_calls / static_cast<double>(kLeds);
}
BENCHMARK_CAPTURE(BM_ColourBufferPerLed, set, std::string("set"), std::string("buf:set(i, 10, 20, 30)"))
    ->Iterations(40);
BENCHMARK_CAPTURE(BM_ColourBufferPerLed, set_fraction, std::string("set_fraction"),
                  std::string("buf:set(i, 10.5, 20.25, 30.75)"))
    ->Iterations(40);
BENCHMARK_CAPTURE(BM_ColourBufferPerLed, set_hsv, std::string("set_hsv"), std::string("buf:set_hsv(i, i * 7.3, 1, 1)"))
    ->Iterations(40);
// The method read once before the loop, as the shipped effects do.
BENCHMARK_CAPTURE(BM_ColourBufferPerLed, cached_set, std::string("cached_set"), std::string("set(buf, i, 10, 20, 30)"))
    ->Iterations(40);
// The least a method call can cost: len reads no argument.
BENCHMARK_CAPTURE(BM_ColourBufferPerLed, len, std::string("len"), std::string("buf:len()"))->Iterations(40);

// The HSV conversion alone, over hues that change sector from one call to the next.
void BM_HsvToRgb(benchmark::State& bench) {
  float hue = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(plugin::effect::runtime::hsv_to_rgb_u8(hue, 1.0f, 1.0f));
    hue += 7.3f;
    if (hue > 7300.0f) hue = 0;
  }
}
BENCHMARK(BM_HsvToRgb);

// An on_tick that does nothing: what the runtime itself costs per tick.
void BM_EmptyTick(benchmark::State& bench) {
  auto effect = script_effect("empty", "return { on_tick = function(t, buf, w, h) end }\n");
  if (!effect) {
    bench.SkipWithError("the empty effect cannot be created");
    return;
  }
  run_ticks(bench, *effect, 300);
}
BENCHMARK(BM_EmptyTick);

// Lua memory a tick allocates, beside the script's own: the collector is stopped, and on_tick
// reports the growth of the heap since its first call on the first LED (bytes, 24 bits).
void BM_LuaBytesPerTick(benchmark::State& bench) {
  auto effect = script_effect("gc", R"(
collectgarbage("stop")
local first
return { on_tick = function(t, buf, w, h)
  local now = collectgarbage("count") * 1024
  first = first or now
  local grown = math.floor(now - first)
  buf:set(1, grown // 65536 % 256, grown // 256 % 256, grown % 256)
end }
)");
  if (!effect) {
    bench.SkipWithError("the measuring effect cannot be created");
    return;
  }
  std::vector<uint8_t> frame(3);
  effect->set_frame_info(1, 1);
  uint64_t ticks = 0;
  for (auto _ : bench) {
    effect->tick(EffectTime{ticks / 60, static_cast<uint32_t>(ticks % 60 * 16'666'666)}, frame);
    ++ticks;
  }
  const double grown = frame[0] * 65536.0 + frame[1] * 256.0 + frame[2];
  bench.counters["lua_bytes_per_tick"] = ticks > 1 ? grown / static_cast<double>(ticks - 1) : 0;
}
BENCHMARK(BM_LuaBytesPerTick)->Iterations(10000);

}  // namespace

BENCHMARK_MAIN();
