// One frame through a controller plugin: LuaController::update with the test strip plugin (its
// on_tick writes a header, the count and get_rgb_bytes) on a transport that drops every byte.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "plugin/controller/runtime/lua_controller.h"
#include "serial_strip_plugin.h"

namespace {

// Answers the strip's probe with the LED count, then swallows everything.
class NullSerial final : public resource::controller::SerialIo {
 public:
  explicit NullSerial(uint16_t leds) : leds_(leds) {}
  common::Status write_all(std::span<const uint8_t> bytes) override {
    written_ += bytes.size();
    return {};
  }
  common::Result<size_t> read(std::span<uint8_t> buffer) override {
    if (answered_ || buffer.size() < 3) return size_t{0};
    answered_ = true;
    buffer[0] = 0x5A;
    buffer[1] = static_cast<uint8_t>(leds_ >> 8);
    buffer[2] = static_cast<uint8_t>(leds_ & 0xFF);
    return size_t{3};
  }
  common::Status set_timeout(std::chrono::milliseconds) override { return {}; }
  common::Status clear_input() override { return {}; }

 private:
  uint16_t leds_;
  bool answered_ = false;
  uint64_t written_ = 0;
};

void BM_LuaControllerUpdate(benchmark::State& bench) {
  const auto leds = static_cast<uint16_t>(bench.range(0));
  const auto entry = bench_support::serial_strip_plugin();
  manager::inventory::DiscoveredPort port{manager::inventory::DiscoveredPort::Kind::Serial, "/dev/null-strip"};
  auto outcome =
      plugin::controller::runtime::create_lua_controller_on(entry, port, std::make_unique<NullSerial>(leds), {});
  auto* created = std::get_if<std::unique_ptr<plugin::controller::runtime::LuaController>>(&outcome);
  if (created == nullptr) {
    bench.SkipWithError("the strip plugin was not created");
    return;
  }
  auto& controller = **created;
  resource::controller::Frame frame{{"strip", resource::controller::Rgb(static_cast<size_t>(leds) * 3, 0x7F)}};
  for (auto _ : bench) {
    auto status = controller.update(frame);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_LuaControllerUpdate)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
