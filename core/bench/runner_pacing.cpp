// Pacing of the frame runners in real time: four devices rendered for ten seconds through the
// device manager; prints the median and 99th-percentile interval between controller writes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "manager/devices.h"
#include "manager/runner/ops.h"
#include "runner_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingEmitter final : public events::EventEmitter {
 public:
  void emit(std::string_view, nlohmann::json payload) override { received_ += payload.size(); }

 private:
  std::atomic<size_t> received_{0};
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const auto dir = std::filesystem::temp_directory_path() / ("runner_pacing_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  manager::DeviceManagerOptions options(dir);
  options.catalog = std::make_shared<runner_bench::FlatCatalog>();
  auto devices = std::make_shared<manager::DeviceManager>(std::move(options));
  auto emitter = std::make_shared<CountingEmitter>();

  constexpr int kDevices = 4;
  std::vector<std::vector<Clock::time_point>> writes(kDevices);
  std::mutex mutex;
  for (int i = 0; i < kDevices; ++i) {
    const std::string port = "PACE" + std::to_string(i);
    auto& log = writes[static_cast<size_t>(i)];
    log.reserve(static_cast<size_t>(seconds * 70));
    auto controller = std::make_unique<runner_bench::NullController>(
        port, std::vector{runner_bench::matrix_output("main", 20, 15)}, [&log, &mutex] {
          std::lock_guard lock(mutex);
          log.push_back(Clock::now());
        });
    (void)manager::devices::attach_controller(*devices, std::move(controller), manager::CandidateKind::Probed);
    if (auto set = manager::runner::set_scope_effect(*devices, manager::Scope{port, {}, {}}, "flat", emitter); !set) {
      std::fprintf(stderr, "set_scope_effect: %s\n", set.error().c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  devices.reset();  // stops and joins every runner

  std::vector<double> intervals_ms;
  size_t frames = 0;
  for (const auto& log : writes) {
    frames += log.size();
    for (size_t i = 1; i < log.size(); ++i) {
      intervals_ms.push_back(std::chrono::duration<double, std::milli>(log[i] - log[i - 1]).count());
    }
  }
  std::sort(intervals_ms.begin(), intervals_ms.end());
  auto pick = [&](double q) {
    return intervals_ms[static_cast<size_t>(q * static_cast<double>(intervals_ms.size() - 1))];
  };
  std::printf("devices %d, seconds %.1f, frames %zu\n", kDevices, seconds, frames);
  std::printf("interval median %.3f ms, p99 %.3f ms, min %.3f ms, max %.3f ms (target 16.666 ms)\n", pick(0.5),
              pick(0.99), intervals_ms.front(), intervals_ms.back());
  std::filesystem::remove_all(dir);
  return 0;
}
