// The frame runner's hot path: one frame of a device (effect tick, brightness, matrix layout,
// locks, controller write) and the encoding of its "device-led-update" event.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "alloc_counter.h"
#include "manager/layout/tree.h"
#include "manager/runner/frame_loop.h"
#include "runner_bench_support.h"
#include "server/broadcaster.h"

namespace {

using namespace runner_bench;

// One frame of a device with `outputs` matrix outputs of 300 LEDs (20 × 15), at 80 % brightness,
// with 10 locked LEDs per output, written to a controller that accepts everything. With 0 receivers
// there is no emitter (the event's encoding is left to the benchmarks below); otherwise the frames
// go to a broadcaster with that many subscriptions, which read nothing (the ring overwrites).
// allocs_per_frame: heap allocations of a frame once the loop runs steadily.
void BM_DeviceFrame(benchmark::State& state) {
  const auto outputs = static_cast<int>(state.range(0));
  const auto receivers = static_cast<int>(state.range(1));
  boost::asio::io_context io;
  auto broadcaster = std::make_shared<server::broadcaster::Broadcaster>(1024);
  std::vector<std::unique_ptr<server::broadcaster::Receiver>> subscriptions;
  for (int i = 0; i < receivers; ++i) subscriptions.push_back(broadcaster->subscribe(io.get_executor()));
  auto catalog = std::make_shared<FlatCatalog>();
  std::vector<resource::controller::ControllerOutput> described;
  for (int i = 0; i < outputs; ++i) described.push_back(matrix_output("out" + std::to_string(i), 20, 15));
  auto settings = std::make_shared<manager::DeviceSettings>();
  settings->state = manager::DeviceScopeState::create(described, *catalog);
  settings->state.brightness = 80;
  (void)manager::config::set_selected_effect(settings->state.mode, "flat", std::chrono::steady_clock::now(), *catalog);
  auto locks = std::make_shared<manager::LedLockStore>([](const manager::DeviceScopeState& s) {
    std::vector<std::string> ids;
    for (const auto& o : s.outputs) ids.push_back(o.id);
    return ids;
  });
  const std::vector<uint64_t> locked = {0, 29, 58, 87, 116, 145, 174, 203, 232, 261};
  for (const auto& o : described) locks->lock_leds("bench", "BENCH", o.id, locked, manager::Color{1, 2, 3});
  manager::runner::RunnerContext context{
      "BENCH",
      std::make_shared<manager::runner::RunnerStatus>(),
      std::make_shared<manager::EditPreviewStore>(),
      settings,
      locks,
      std::make_shared<resource::controller::LockedController>(std::make_unique<NullController>("BENCH", described)),
      receivers > 0 ? broadcaster : nullptr,
      catalog,
      std::make_shared<manager::runner::SteadyRunnerClock>()};
  manager::runner::DeviceFrameLoop loop(std::move(context));
  loop.run_frame();
  loop.run_frame();
  const uint64_t allocations = bench_alloc::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(loop.run_frame());
  state.SetItemsProcessed(state.iterations() * outputs * 300);
  state.counters["leds"] = outputs * 300;
  state.counters["allocs_per_frame"] =
      static_cast<double>(bench_alloc::allocations() - allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DeviceFrame)
    ->ArgNames({"outputs", "receivers"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({32, 0})
    ->Args({1, 4})
    ->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> colours(size_t leds) {
  std::vector<uint8_t> out(leds * 3);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  return out;
}

// The payload of a device on "COM7" as the runner writes it.
std::string led_update_payload(std::span<const uint8_t> colours) {
  std::string out;
  manager::runner::append_device_led_update_json(out, R"("COM7")", colours);
  return out;
}

// The payload as the runner hands it to the emitter.
void BM_DeviceLedUpdatePayload(benchmark::State& state) {
  const auto frame = colours(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(led_update_payload(frame));
}
BENCHMARK(BM_DeviceLedUpdatePayload)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The whole way of one event to text: the payload built, then framed and written by the
// broadcaster as it does for every emit.
void BM_DeviceLedUpdateEncode(benchmark::State& state) {
  const auto frame = colours(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        server::broadcaster::build_encoded_event_frame("device-led-update", led_update_payload(frame)));
  }
}
BENCHMARK(BM_DeviceLedUpdateEncode)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
