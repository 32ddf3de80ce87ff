// Two figures of the hardware path under faults, measured through the device manager in real
// time:
// - the latency of a colour change on a slow serial port: the test strip plugin on a
//   pseudo-terminal opened at 115,200 baud, 100 LEDs, its far side drained at 11,520 bytes a
//   second; from the parameter change to the first complete frame of the new colour, over 50
//   changes (median and 99th percentile);
// - the recovery after a write fault: a controller whose writes fail for 20 s (the first
//   argument changes it), with the default restart policy; from the fault's end to the next
//   frame the device accepts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "manager/devices.h"
#include "manager/operations/scope.h"
#include "manager/runner/ops.h"
#include "manager/runner/runner.h"
#include "plugin/controller/runtime/lua_controller.h"
#include "runner_bench_support.h"
#include "serial_strip_plugin.h"
#include "support/level_effect.h"
#include "support/strip_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

class NullEmitter final : public events::EventEmitter {
 public:
  void emit(std::string_view, nlohmann::json) override {}
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

std::shared_ptr<manager::DeviceManager> make_manager(const std::filesystem::path& dir) {
  manager::DeviceManagerOptions options(dir);
  options.catalog = std::make_shared<test_support::LevelCatalog>();
  return std::make_shared<manager::DeviceManager>(std::move(options));
}

int colour_change_latency(const std::filesystem::path& dir) {
  constexpr uint16_t kLeds = 100;
  constexpr size_t kBytesPerSecond = 11'520;
  constexpr int kChanges = 50;
  test_support::StripPeer strip(kLeds, kBytesPerSecond);
  if (!strip.ok()) {
    std::fprintf(stderr, "no pseudo-terminal\n");
    return 1;
  }
  const auto entry = bench_support::serial_strip_plugin();
  manager::inventory::DiscoveredPort port{manager::inventory::DiscoveredPort::Kind::Serial, strip.path()};
  auto outcome = plugin::controller::runtime::create_lua_controller(entry, port, {});
  auto* created = std::get_if<std::unique_ptr<plugin::controller::runtime::LuaController>>(&outcome);
  if (created == nullptr) {
    std::fprintf(stderr, "the strip plugin was not created\n");
    return 1;
  }
  auto devices = make_manager(dir / "latency");
  auto emitter = std::make_shared<NullEmitter>();
  (void)manager::devices::attach_controller(*devices, std::move(*created), manager::CandidateKind::Probed);
  const manager::Scope scope{strip.path(), {}, {}};
  if (auto set = manager::runner::set_scope_effect(*devices, scope, "level", emitter); !set) {
    std::fprintf(stderr, "set_scope_effect: %s\n", set.error().c_str());
    return 1;
  }
  strip.wait_for([](const auto& seen) { return seen.frames.size() > 20; });

  std::vector<double> latencies_ms;
  size_t stale_max = 0;
  for (int change = 0; change < kChanges; ++change) {
    const auto level = static_cast<uint8_t>(1 + change * 5);
    const std::vector<uint8_t> colour = [&] {
      std::vector<uint8_t> out;
      for (int i = 0; i < kLeds; ++i) out.insert(out.end(), {level, 0, 0});
      return out;
    }();
    const size_t before = strip.seen().frames.size();
    if (auto updated = manager::operations::update_scope_effect_params(*devices, scope, {{"level", level}}); !updated) {
      std::fprintf(stderr, "update_scope_effect_params: %s\n", updated.error().c_str());
      return 1;
    }
    const auto changed_at = Clock::now();
    strip.wait_for([&](const auto& seen) {
      return std::find(seen.frames.begin() + static_cast<long>(before), seen.frames.end(), colour) != seen.frames.end();
    });
    auto seen = strip.seen();
    auto first = std::find(seen.frames.begin() + static_cast<long>(before), seen.frames.end(), colour);
    if (first == seen.frames.end()) {
      std::fprintf(stderr, "change %d never arrived\n", change);
      return 1;
    }
    const auto index = static_cast<size_t>(first - seen.frames.begin());
    stale_max = std::max(stale_max, index - before);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(seen.frame_times[index] - changed_at).count());
    // Changes a little apart, at no fixed phase to the frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + change % 7 * 3));
  }
  const double frame_ms = (4.0 + kLeds * 3) * 1000.0 / kBytesPerSecond;
  std::printf(
      "colour change, 100 LEDs at 115200 baud (frame %.1f ms): median %.1f ms, p99 %.1f ms, "
      "max %.1f ms over %d changes; at most %zu older frames completed after a change\n",
      frame_ms, percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.99),
      *std::max_element(latencies_ms.begin(), latencies_ms.end()), kChanges, stale_max);
  return 0;
}

int recovery_after_fault(const std::filesystem::path& dir, double fault_seconds) {
  auto devices = make_manager(dir / "recovery");
  auto emitter = std::make_shared<NullEmitter>();
  std::atomic<bool> failing{false};
  std::mutex mutex;
  std::vector<Clock::time_point> accepted;
  class FaultyController final : public runner_bench::NullController {
   public:
    FaultyController(std::atomic<bool>& failing, std::function<void()> on_accept)
        : NullController("FAULTY", {runner_bench::matrix_output("main", 10, 1)}),
          failing_(failing),
          on_accept_(std::move(on_accept)) {}
    common::Status update(const resource::controller::Frame&) override {
      if (failing_) return common::fail("hid_write failed");
      on_accept_();
      return {};
    }

   private:
    std::atomic<bool>& failing_;
    std::function<void()> on_accept_;
  };
  auto controller = std::make_unique<FaultyController>(failing, [&] {
    std::lock_guard lock(mutex);
    accepted.push_back(Clock::now());
  });
  (void)manager::devices::attach_controller(*devices, std::move(controller), manager::CandidateKind::Probed);
  manager::runner::RunnerWatchdog watchdog(devices, emitter);
  if (auto set = manager::runner::set_scope_effect(*devices, manager::Scope{"FAULTY", {}, {}}, "level", emitter);
      !set) {
    std::fprintf(stderr, "set_scope_effect: %s\n", set.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  failing = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(fault_seconds));
  const auto cleared = Clock::now();
  failing = false;
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!accepted.empty() && accepted.back() > cleared) {
        auto first = std::find_if(accepted.begin(), accepted.end(), [&](auto t) { return t > cleared; });
        std::printf("recovery after a %.0f s write fault: first frame %.0f ms after the fault ended\n", fault_seconds,
                    std::chrono::duration<double, std::milli>(*first - cleared).count());
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("recovery after a %.0f s write fault: no frame within 10 s\n", fault_seconds);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double fault_seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const auto dir = std::filesystem::temp_directory_path() / ("serial_latency_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int failed = colour_change_latency(dir);
  failed |= recovery_after_fault(dir, fault_seconds);
  std::filesystem::remove_all(dir);
  return failed;
}
