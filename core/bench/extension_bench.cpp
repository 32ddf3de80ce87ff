// The two costs an extension device adds to a frame: the frame runner's update while the extension
// is busy (the frame is dropped; it must not allocate), and the delivery of one frame to the
// script's on_device_frame (building its Lua tables and calling an empty hook).

#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "extension/api/extension_device.h"
#include "extension/runtime/thread.h"
#include "plugin/core/lua/state.h"

namespace {

using plugin::extension::runtime::ExtensionDeviceFrame;

resource::controller::Frame frame_of(uint64_t leds) {
  resource::controller::Rgb colours(leds * 3);
  for (size_t i = 0; i < colours.size(); ++i) colours[i] = static_cast<uint8_t>(i);
  return {{"strip", std::move(colours)}};
}

void BM_ExtensionDeviceUpdateWhileBusy(benchmark::State& bench) {
  auto [frames, receiver] = ::common::make_bounded_channel<ExtensionDeviceFrame>(0);
  plugin::extension::api::ExtensionDeviceInfo info;
  info.controller_port = "bench";
  info.outputs.push_back({.id = "strip", .leds_count = 1000});
  plugin::extension::api::ExtensionDevice device(info, frames);
  auto frame = frame_of(1000);
  uint64_t before = bench_alloc::thread_allocations();
  for (auto _ : bench) benchmark::DoNotOptimize(device.update(frame));
  bench.counters["allocs_per_update"] = benchmark::Counter(
      static_cast<double>(bench_alloc::thread_allocations() - before) / static_cast<double>(bench.iterations()));
}
BENCHMARK(BM_ExtensionDeviceUpdateWhileBusy);

void BM_OnDeviceFrame(benchmark::State& bench) {
  auto state = plugin::core::lua::LuaState::create();
  if (!state) {
    bench.SkipWithError(state.error().c_str());
    return;
  }
  lua_State* L = state->get();
  luaL_openlibs(L);
  luaL_dostring(L, "function on_device_frame(port, frames) end");
  auto frame = frame_of(static_cast<uint64_t>(bench.range(0)));
  for (auto _ : bench) {
    auto called = plugin::core::lua::protected_call(L, 0, [&](lua_State* L) -> int {
      lua_getglobal(L, "on_device_frame");
      lua_pushliteral(L, "bench");
      plugin::extension::runtime::push_frames_table(L, frame);
      lua_call(L, 2, 0);
      return 0;
    });
    if (!called) bench.SkipWithError(called.error().c_str());
  }
}
BENCHMARK(BM_OnDeviceFrame)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
