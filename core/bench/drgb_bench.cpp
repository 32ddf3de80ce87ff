// One frame through the DRGB HID controller to a device that drops every report: "DRGB SIG V4F"
// (protocol 4, 36 channels, two 1025-byte reports) and "DRGB ULTRA" (protocol 2, 16 channels, 16
// reports). The counter allocs_per_frame counts heap allocations made by update.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "alloc_counter.h"
#include "common/clock.h"
#include "resource/controller/drgb_hid/drgb_hid.h"

namespace {

class NullDevice final : public resource::controller::HidDevice {
 public:
  common::Status write(std::span<const uint8_t> report) override {
    benchmark::DoNotOptimize(report.data());
    return {};
  }
  common::Result<size_t> read(std::span<uint8_t>, int) override { return size_t{0}; }
  common::Status send_feature_report(std::span<const uint8_t>) override { return {}; }
  common::Result<size_t> get_feature_report(std::span<uint8_t>) override { return size_t{0}; }
};

void frame(benchmark::State& state, uint16_t product_id) {
  namespace drgb = resource::controller::drgb_hid;
  auto model = drgb::find_model(0x2486, product_id);
  if (!model) {
    state.SkipWithError("unknown model");
    return;
  }
  drgb::DrgbHidController controller("SN", "/dev/hidraw0", *model, std::make_unique<NullDevice>(),
                                     std::make_shared<common::SteadyClock>());
  resource::controller::Frame colours;
  for (uint32_t k = 0; k < model->channels; ++k) {
    colours.emplace_back("channel_" + std::to_string(k), resource::controller::Rgb(30, static_cast<uint8_t>(k)));
  }
  const uint64_t before = bench_alloc::thread_allocations();
  for (auto _ : state) {
    auto written = controller.update(colours);
    benchmark::DoNotOptimize(written);
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(bench_alloc::thread_allocations() - before) / static_cast<double>(state.iterations());
  (void)controller.shutdown();
}

void BM_DrgbSigV4F(benchmark::State& state) { frame(state, 0x3636); }
void BM_DrgbUltra(benchmark::State& state) { frame(state, 0x1220); }
BENCHMARK(BM_DrgbSigV4F);
BENCHMARK(BM_DrgbUltra);

}  // namespace

BENCHMARK_MAIN();
