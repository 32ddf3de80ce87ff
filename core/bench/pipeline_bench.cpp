// Core's frame path end to end, in real time: devices of 300 (or 60) LEDs running the shipped rainbow wave
// at 60 frames a second through the device manager, their "device-led-update" events fanned out
// by the broadcaster to WebSocket clients on loopback and to the extension-topic forwarder.
//
// cpu_share is Core's CPU time over the wall time (the clients' reading threads left out), the
// figure to compare with "share of one core". allocs_per_frame counts the heap allocations of the
// process over the device frames written, the clients' reading threads left out as well.
// client_frames_per_s counts what all clients read during the span: devices x 60 x clients when
// every client receives every frame.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "cpu_time.h"
#include "entry/core_runtime.h"
#include "entry/event_forwarder.h"
#include "manager/devices.h"
#include "manager/runner/frame_loop.h"
#include "manager/runner/ops.h"
#include "model/startup_status.h"
#include "resource/screen/capture_settings.h"
#include "runner_bench_support.h"
#include "server/server.h"
#include "shipped_catalog.h"
#include "shortcut/runtime.h"
#include "support/ws_client.h"
#include "telemetry/telemetry.h"

namespace {

using Clock = std::chrono::steady_clock;

// A client that reads every frame until told to stop; its thread's CPU time is kept apart.
struct ReadingClient {
  test_support::WsClient ws;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> frames{0};
  double cpu_seconds = 0;
  std::atomic<uint64_t> allocations{0};  // made by its thread so far, brought up to date per frame
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      const double cpu0 = bench_cpu::thread_seconds();
      while (!stop.load()) {
        if (ws.read_text(std::chrono::milliseconds(100))) frames.fetch_add(1, std::memory_order_relaxed);
        allocations.store(bench_alloc::thread_allocations(), std::memory_order_relaxed);
      }
      cpu_seconds = bench_cpu::thread_seconds() - cpu0;
    });
  }
};

// Args: devices, WebSocket clients, LEDs per device (one strip of 60 or a 20 x 15 matrix of 300).
// Ten seconds of frames (PIPELINE_SECONDS overrides).
void BM_Pipeline(benchmark::State& bench) {
  const int device_count = static_cast<int>(bench.range(0));
  const int client_count = static_cast<int>(bench.range(1));
  const int leds = static_cast<int>(bench.range(2));
  const double seconds = std::getenv("PIPELINE_SECONDS") ? std::atof(std::getenv("PIPELINE_SECONDS")) : 10.0;
  const auto dir = std::filesystem::temp_directory_path() / ("pipeline_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  for (auto _ : bench) {
    boost::asio::io_context io;
    auto ctx = std::make_shared<server::HandlerContext>();
    ctx->config_dir = dir;
    manager::DeviceManagerOptions options(dir);
    options.catalog = bench_support::shipped_catalog();
    ctx->devices = std::make_shared<manager::DeviceManager>(std::move(options));
    ctx->broadcaster = std::make_shared<server::EventBroadcaster>(server::kBroadcastCapacity);
    ctx->broadcaster->pace_written_events(io.get_executor(), manager::runner::kFramePeriod);  // as Core does
    ctx->shortcuts = shortcut::ShortcutRuntime::create().runtime;
    ctx->startup = std::make_shared<runtime::StartupStatusTracker>([](const std::string&, const nlohmann::json&) {});
    ctx->capture = std::make_shared<resource::screen::CaptureSettings>();
    ctx->telemetry = std::make_shared<telemetry::InactiveTelemetry>();
    auto port = server::start_ws_server(io, ctx);
    if (!port) {
      bench.SkipWithError("the server did not start");
      return;
    }
    boost::asio::co_spawn(
        io,
        entry::forward_events_to_extensions(entry::subscribe_extension_topics(io.get_executor(), *ctx->broadcaster),
                                            [](const std::string&, const nlohmann::json&) {}),
        boost::asio::detached);
    std::vector<std::thread> runtime;
    for (unsigned i = 0; i < entry::kRuntimeWorkers; ++i) runtime.emplace_back([&io] { io.run(); });

    std::vector<std::unique_ptr<ReadingClient>> clients;
    for (int i = 0; i < client_count; ++i) {
      auto client = std::make_unique<ReadingClient>();
      if (!client->ws.connect(*port).ok()) {
        bench.SkipWithError("a client did not connect");
        io.stop();
        for (auto& t : runtime) t.join();
        return;
      }
      client->start();
      clients.push_back(std::move(client));
    }

    std::atomic<uint64_t> written{0};
    for (int i = 0; i < device_count; ++i) {
      const std::string device = "PIPE" + std::to_string(i);
      auto controller = std::make_unique<runner_bench::NullController>(
          device,
          std::vector{leds == 300 ? runner_bench::matrix_output("main", 20, 15)
                                  : runner_bench::matrix_output("main", static_cast<uint64_t>(leds), 1)},
          [&written] { written.fetch_add(1, std::memory_order_relaxed); });
      (void)manager::devices::attach_controller(*ctx->devices, std::move(controller), manager::CandidateKind::Probed);
      auto set = manager::runner::set_scope_effect(*ctx->devices, manager::Scope{device, {}, {}}, "core.rainbow_wave",
                                                   ctx->broadcaster);
      if (!set) {
        bench.SkipWithError(set.error().c_str());
        break;
      }
    }

    // A second to settle, then the measured span.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = bench_cpu::process_seconds();
    auto client_allocations = [&clients] {
      uint64_t sum = 0;
      for (auto& client : clients) sum += client->allocations.load(std::memory_order_relaxed);
      return sum;
    };
    auto client_frames = [&clients] {
      uint64_t sum = 0;
      for (auto& client : clients) sum += client->frames.load(std::memory_order_relaxed);
      return sum;
    };
    const uint64_t client_allocations0 = client_allocations();
    const uint64_t received0 = client_frames();
    const uint64_t allocations0 = bench_alloc::allocations();
    const uint64_t written0 = written.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = bench_cpu::process_seconds() - cpu0;
    const uint64_t allocations = bench_alloc::allocations() - allocations0;
    const uint64_t allocations_of_clients = client_allocations() - client_allocations0;
    const uint64_t received = client_frames() - received0;
    const uint64_t frames = written.load() - written0;

    for (auto& client : clients) client->stop = true;
    double client_cpu = 0;
    for (auto& client : clients) {
      client->thread.join();
      client_cpu += client->cpu_seconds;
      client->ws.close();
    }
    ctx->devices.reset();
    io.stop();
    for (auto& t : runtime) t.join();

    // The clients' threads ran a little longer than the span; their whole time is left out.
    bench.counters["cpu_share"] = (cpu - client_cpu) / wall;
    bench.counters["fps_per_device"] = static_cast<double>(frames) / wall / device_count;
    const double core_allocations =
        allocations > allocations_of_clients ? static_cast<double>(allocations - allocations_of_clients) : 0;
    bench.counters["allocs_per_frame"] = frames > 0 ? core_allocations / static_cast<double>(frames) : 0;
    bench.counters["client_frames_per_s"] = static_cast<double>(received) / wall;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Pipeline)
    ->ArgNames({"devices", "clients", "leds"})
    ->Args({8, 3, 300})
    ->Args({8, 0, 300})
    ->Args({1, 0, 300})
    ->Args({1, 0, 60})
    ->Args({1, 3, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
