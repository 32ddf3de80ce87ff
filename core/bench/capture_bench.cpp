// Screen capture on a private Xvfb (1920x1080x24): one capture shrunk to the pixel budget by each
// capturer, a paced run at 30 frames per second with the process's CPU share, 1 and 4 devices on
// one display through the capture manager, and the sampling of a 32x18 grid.

#include <benchmark/benchmark.h>
#include <time.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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

// CPU time of the X server so far, in seconds (user and system, from /proc).
double xserver_seconds() {
  std::ifstream stat("/proc/" + std::to_string(xvfb().pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on the CPU, in seconds, of this process's threads named `name` (from /proc's schedstat).
double threads_seconds(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string task_name;
    std::getline(comm, task_name);
    if (task_name != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    schedstat >> ns;
    total += ns / 1e9;
  }
  return total;
}

std::unique_ptr<Capturer> capturer(benchmark::State& bench, bool shm, uint32_t budget,
                                   x11::Shrink shrink = x11::Shrink::ServerLattice) {
  if (xvfb().display().empty()) {
    bench.SkipWithError(xvfb().not_started()->reason.c_str());
    return nullptr;
  }
  auto made = shm ? x11::make_shm_capturer(xvfb().display(), 0, budget, shrink)
                  : x11::make_get_image_capturer(xvfb().display(), 0, budget);
  if (!made) {
    bench.SkipWithError(made.error().text().c_str());
    return nullptr;
  }
  return std::move(*made);
}

// One capture of the whole 1920x1080 screen, the rate gate always open and the screen painted
// anew before each (outside the timing), so every capture grabs. Args: MIT-SHM (1) or GetImage (0),
// the pixel budget (2304: 60x33, 921600: 960x540, 0: 1920x1080), and where the lattice of the
// shrink is picked (0: by the server, 1: by Core from the whole image). xserver_ms is the X
// server's CPU time per capture (the paint before each included: compare with the paint alone,
// budget -1).
void BM_Capture(benchmark::State& bench) {
  const bool paint_only = bench.range(1) < 0;
  auto c = capturer(bench, bench.range(0) == 1, paint_only ? 2304 : static_cast<uint32_t>(bench.range(1)),
                    bench.range(2) == 1 ? x11::Shrink::ClientLattice : x11::Shrink::ServerLattice);
  if (!c) return;
  auto t = std::chrono::steady_clock::now();
  CapturedFrame last;
  uint32_t colour = 0x102030;
  const double x0 = xserver_seconds();
  for (auto _ : bench) {
    bench.PauseTiming();
    colour = (colour + 0x030507) & 0xFFFFFF;
    xvfb().fill(0, 0, 1920, 1080, colour);
    bench.ResumeTiming();
    if (paint_only) continue;
    t += std::chrono::seconds(1);
    auto frame = c->next_frame(60, t);
    if (!frame) {
      bench.SkipWithError(frame.error().text().c_str());
      return;
    }
    last = *frame;
  }
  bench.counters["xserver_ms"] = (xserver_seconds() - x0) * 1000.0 / static_cast<double>(bench.iterations());
  bench.counters["frame_w"] = last.width;
  bench.counters["frame_h"] = last.height;
}
BENCHMARK(BM_Capture)
    ->Args({1, -1, 0})
    ->Args({1, 2304, 0})
    ->Args({1, 2304, 1})
    ->Args({1, 921600, 0})
    ->Args({1, 0, 0})
    ->Args({0, 2304, 0})
    ->Unit(benchmark::kMillisecond);

// Ten seconds of captures at 30 per second under the default budget; cpu_share is the process's
// CPU time over the wall time (the X server's own work not included).
void BM_Paced30Fps(benchmark::State& bench) {
  auto c = capturer(bench, true, 2304);
  if (!c) return;
  for (auto _ : bench) {
    double cpu0 = bench_cpu::process_seconds();
    const double x0 = xserver_seconds();
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int i = 0; i < 300; ++i) {
      next += std::chrono::microseconds(33'334);
      benchmark::DoNotOptimize(c->next_frame(30, std::chrono::steady_clock::now()));
      std::this_thread::sleep_until(next);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench.counters["cpu_share"] = (bench_cpu::process_seconds() - cpu0) / wall;
    bench.counters["xserver_share"] = (xserver_seconds() - x0) / wall;
  }
}
BENCHMARK(BM_Paced30Fps)->Iterations(1)->Unit(benchmark::kSecond);

// Devices showing one display, as screen ambient runs them: each device's thread asks for a 32x18
// grid 60 times a second through the capture manager (default settings: 30 captures a second,
// 2,304 pixels). Args: devices (0: the painter and the device clocks' absence alone, a baseline),
// and whether the screen changes (a painter fills it with a new colour 60 times a second) or
// stays still. cpu_share is the process's CPU time over the wall time (the painter's requests
// and the device threads' own wake-ups included); capture_share the part that capture costs Core
// (the display's capture thread and the devices' capture calls; capture_thread_share the former
// alone); xserver_share the X server's
// (its painting included: compare with 0 devices);
// captures_per_s counts new frames seen by the first device; fps_per_device the grids delivered a
// second from each device's first one on (before it the display's first grab is under way).
void BM_DevicesOnOneDisplay(benchmark::State& bench) {
  if (xvfb().display().empty()) {
    bench.SkipWithError(xvfb().not_started()->reason.c_str());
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
    std::atomic<double> grid_rates{0};
    std::atomic<uint64_t> new_frames{0};
    std::atomic<double> calls_seconds{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = bench_cpu::process_seconds();
    const double x0 = xserver_seconds();
    for (int d = 0; d < devices; ++d) {
      threads.emplace_back([&, d] {
        auto handle = manager.acquire_capturer(0);
        if (!handle) return;
        SampleRequest request;
        request.columns = 32;
        request.rows = 18;
        request.samples.assign(32 * 18, 0);
        uint64_t last_sequence = 0;
        uint64_t grids = 0;
        std::chrono::steady_clock::time_point first_grid;
        // Each device on its own frame clock, a few milliseconds apart.
        auto next = start + std::chrono::milliseconds(3 * d);
        while (!stop.load()) {
          std::this_thread::sleep_until(next);
          // A frame clock that fell behind (the acquisition above) starts again rather than bursting.
          next = std::max(next + std::chrono::nanoseconds(16'666'000), std::chrono::steady_clock::now());
          const double call0 = bench_cpu::thread_seconds();
          auto delivered = (*handle)->capture_frame(request);
          calls_seconds.fetch_add(bench_cpu::thread_seconds() - call0, std::memory_order_relaxed);
          if (delivered && *delivered) {
            if (grids++ == 0) first_grid = std::chrono::steady_clock::now();
          }
          if (d == 0) {
            const FrameCache* cache = handle_frame_cache(**handle);
            if (cache != nullptr && cache->sequence() != last_sequence) {
              last_sequence = cache->sequence();
              new_frames.fetch_add(1, std::memory_order_relaxed);
            }
          }
        }
        if (grids > 1) {
          const double since_first =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - first_grid).count();
          double rates = grid_rates.load();
          while (!grid_rates.compare_exchange_weak(rates, rates + static_cast<double>(grids - 1) / since_first)) {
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
    // Read while the devices still hold the display: its thread stops with the last of them.
    const double capture_thread = threads_seconds("screen-capture");
    stop = true;
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench.counters["capture_share"] = (capture_thread + calls_seconds.load()) / wall;
    bench.counters["capture_thread_share"] = capture_thread / wall;
    bench.counters["cpu_share"] = (bench_cpu::process_seconds() - cpu0) / wall;
    bench.counters["xserver_share"] = (xserver_seconds() - x0) / wall;
    bench.counters["captures_per_s"] = static_cast<double>(new_frames.load()) / wall;
    bench.counters["fps_per_device"] = devices == 0 ? 0.0 : grid_rates.load() / devices;
  }
}
BENCHMARK(BM_DevicesOnOneDisplay)
    ->ArgNames({"devices", "changing"})
    ->Args({0, 1})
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
