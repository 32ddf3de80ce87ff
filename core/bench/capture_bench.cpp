// Screen capture on a private Xvfb (1920x1080x24): one capture shrunk to the pixel budget by each
// capturer, a paced run at 30 frames per second with the process's CPU share, 1 and 4 devices on
// one display through the capture manager, and the sampling of a 32x18 grid.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "resource/screen/capture_manager.h"
#include "resource/screen/frame.h"
#include "resource/screen/x11/xcb_capture.h"
#include "support/capture_servers.h"

namespace {

using namespace resource::screen;

// Without a cursor: one drawn in software is put back after every image request, which the
// server reports as damage.
test_support::XvfbServer& xvfb() {
  static test_support::XvfbServer server("1920x1080x24", {"-nocursor"});
  return server;
}

std::unique_ptr<Capturer> capturer(benchmark::State& bench, bool shm, uint32_t budget) {
  if (xvfb().display().empty()) {
    bench.SkipWithError(xvfb().skip_reason().c_str());
    return nullptr;
  }
  auto made = shm ? x11::make_shm_capturer(xvfb().display(), 0, budget)
                  : x11::make_get_image_capturer(xvfb().display(), 0, budget);
  if (!made) {
    bench.SkipWithError(made.error().text().c_str());
    return nullptr;
  }
  return std::move(*made);
}

// One capture of the whole 1920x1080 screen, the rate gate always open and the screen painted
// anew before each (outside the timing), so every capture grabs. Args: MIT-SHM (1) or GetImage (0),
// and the pixel budget (2304: 60x33, 921600: 960x540, 0: 1920x1080).
void BM_Capture(benchmark::State& bench) {
  auto c = capturer(bench, bench.range(0) == 1, static_cast<uint32_t>(bench.range(1)));
  if (!c) return;
  auto t = std::chrono::steady_clock::now();
  CapturedFrame last;
  uint32_t colour = 0x102030;
  for (auto _ : bench) {
    bench.PauseTiming();
    colour = (colour + 0x030507) & 0xFFFFFF;
    xvfb().fill(0, 0, 1920, 1080, colour);
    bench.ResumeTiming();
    t += std::chrono::seconds(1);
    auto frame = c->next_frame(60, t);
    if (!frame) {
      bench.SkipWithError(frame.error().text().c_str());
      return;
    }
    last = *frame;
  }
  bench.counters["frame_w"] = last.width;
  bench.counters["frame_h"] = last.height;
}
BENCHMARK(BM_Capture)->Args({1, 2304})->Args({1, 921600})->Args({1, 0})->Args({0, 2304})->Unit(benchmark::kMillisecond);

// Ten seconds of captures at 30 per second under the default budget; cpu_share is the process's
// CPU time over the wall time (the X server's own work not included).
void BM_Paced30Fps(benchmark::State& bench) {
  auto c = capturer(bench, true, 2304);
  if (!c) return;
  for (auto _ : bench) {
    double cpu0 = bench_cpu::process_seconds();
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int i = 0; i < 300; ++i) {
      next += std::chrono::microseconds(33'334);
      benchmark::DoNotOptimize(c->next_frame(30, std::chrono::steady_clock::now()));
      std::this_thread::sleep_until(next);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench.counters["cpu_share"] = (bench_cpu::process_seconds() - cpu0) / wall;
  }
}
BENCHMARK(BM_Paced30Fps)->Iterations(1)->Unit(benchmark::kSecond);

// Devices showing one display, as screen ambient runs them: each device's thread asks for a 32x18
// grid 60 times a second through the capture manager (default settings: 30 captures a second,
// 2,304 pixels). Args: devices, and whether the screen changes (a painter fills it with a new
// colour 60 times a second) or stays still. cpu_share is the process's CPU time over the wall
// time (the X server's work not included; the painter's is); captures_per_s counts new frames
// seen by the first device, fps_per_device the grids delivered.
void BM_DevicesOnOneDisplay(benchmark::State& bench) {
  if (xvfb().display().empty()) {
    bench.SkipWithError(xvfb().skip_reason().c_str());
    return;
  }
  const int devices = static_cast<int>(bench.range(0));
  const bool changing = bench.range(1) == 1;
  const double seconds = 10.0;
  auto settings = std::make_shared<CaptureSettings>();
  CaptureManagerOptions options;
  options.display = xvfb().display();
  CaptureManager manager(settings, options);
  for (auto _ : bench) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> grids{0};
    std::atomic<uint64_t> new_frames{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = bench_cpu::process_seconds();
    for (int d = 0; d < devices; ++d) {
      threads.emplace_back([&, d] {
        auto handle = manager.acquire_capturer(0);
        if (!handle) return;
        SampleRequest request;
        request.columns = 32;
        request.rows = 18;
        request.samples.assign(32 * 18, 0);
        uint64_t last_sequence = 0;
        // Each device on its own frame clock, a few milliseconds apart.
        auto next = start + std::chrono::milliseconds(3 * d);
        while (!stop.load()) {
          std::this_thread::sleep_until(next);
          next += std::chrono::nanoseconds(16'666'000);
          auto delivered = (*handle)->capture_frame(request);
          if (delivered && *delivered) grids.fetch_add(1, std::memory_order_relaxed);
          if (d == 0) {
            const FrameCache* cache = handle_frame_cache(**handle);
            if (cache != nullptr && cache->sequence() != last_sequence) {
              last_sequence = cache->sequence();
              new_frames.fetch_add(1, std::memory_order_relaxed);
            }
          }
        }
      });
    }
    uint32_t colour = 0x102030;
    auto paint = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
      paint += std::chrono::nanoseconds(16'666'000);
      if (changing) {
        colour = (colour + 0x030507) & 0xFFFFFF;
        xvfb().fill(0, 0, 1920, 1080, colour);
      }
      std::this_thread::sleep_until(paint);
    }
    stop = true;
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench.counters["cpu_share"] = (bench_cpu::process_seconds() - cpu0) / wall;
    bench.counters["captures_per_s"] = static_cast<double>(new_frames.load()) / wall;
    bench.counters["fps_per_device"] = static_cast<double>(grids.load()) / wall / devices;
  }
}
BENCHMARK(BM_DevicesOnOneDisplay)
    ->ArgNames({"devices", "changing"})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Sampling a changed 60x33 frame into a 32x18 grid.
void BM_SampleGrid(benchmark::State& bench) {
  std::vector<uint8_t> pixels(60 * 33 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  FrameCache cache;
  cache.update({pixels.data(), pixels.size(), 60 * 4, 60, 33, 1920, 1080});
  SampleRequest request;
  request.columns = 32;
  request.rows = 18;
  request.samples.assign(32 * 18, 0);
  for (auto _ : bench) {
    request.reset_memo();
    benchmark::DoNotOptimize(sample_cached_frame(cache, true, request));
  }
}
BENCHMARK(BM_SampleGrid);

}  // namespace

BENCHMARK_MAIN();
