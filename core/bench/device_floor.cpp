// What one device's frames cost beside the bare wake-up: a 60-LED device of each kind runs the
// shipped rainbow wave through the device manager with no client, while a bare thread sleeps to 60
// absolute deadlines a second:
// - serial: the test strip plugin on a pseudo-terminal whose far side reads everything;
// - extension: a device an extension registered, whose on_device_frame reads one colour;
// - drgb: the DRGB HID controller "DRGB SIG CD" (6 channels of 10 LEDs) on a device that drops
//   its reports.
// Arguments: the seconds of each window (5), and one kind to measure alone.
//
// Per kind and window (four each) it prints the CPU share of one core of the process without the
// sleeper and the far side of the port (device), the sleeper's share in the same span, their
// difference, the device's frames a second, its heap allocations per frame, and per thread of the
// device its share and its wake-ups a second (voluntary context switches); then the lowest of the
// differences.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "cpu_time.h"
#include "extension/host.h"
#include "manager/devices.h"
#include "manager/runner/ops.h"
#include "manager/runner/runner.h"
#include "plugin/controller/runtime/lua_controller.h"
#include "plugin/core/enabled.h"
#include "plugin/core/scan.h"
#include "plugin/extension/registry.h"
#include "resource/controller/drgb_hid/drgb_hid.h"
#include "serial_strip_plugin.h"
#include "server/server.h"
#include "shipped_catalog.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kLeds = 60;
// Each kind is measured over this many windows; the lowest difference is the figure, as a busy
// machine only ever adds to it (on a shared virtual machine a neighbour's load can double a
// window's figure, and a quiet window comes along more often in several short ones).
constexpr int kWindows = 4;

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// What the kernel counts for one thread of this process.
struct ThreadSample {
  std::string name;
  double cpu_seconds = 0;  // time on a processor
  uint64_t wakeups = 0;    // voluntary context switches
};

std::map<pid_t, ThreadSample> sample_threads() {
  std::map<pid_t, ThreadSample> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::atoi(entry.path().filename().c_str());
    ThreadSample sample;
    std::ifstream(entry.path() / "comm") >> sample.name;
    uint64_t on_cpu_ns = 0;
    std::ifstream(entry.path() / "schedstat") >> on_cpu_ns;
    sample.cpu_seconds = static_cast<double>(on_cpu_ns) / 1e9;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        sample.wakeups = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    out.emplace(tid, std::move(sample));
  }
  return out;
}

// A thread that does nothing but sleep to 60 absolute deadlines a second.
class Sleeper {
 public:
  Sleeper() : thread_([this] { run(); }) {}
  ~Sleeper() {
    stop_ = true;
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }

 private:
  void run() {
    tid_ = current_tid();
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    while (!stop_.load(std::memory_order_relaxed)) {
      at.tv_nsec += 16'666'000;
      if (at.tv_nsec >= 1'000'000'000) {
        at.tv_nsec -= 1'000'000'000;
        ++at.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// The strip's side of a pseudo-terminal: answers the strip plugin's probe with the LED count and
// reads everything else as it comes. Unlike test_support::StripPeer it keeps nothing of what it
// reads: the bench counts the process's heap allocations per frame.
class DrainingStrip {
 public:
  DrainingStrip() {
    if (::openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~DrainingStrip() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool ok() const { return slave_ >= 0; }
  std::string path() const { return name_; }
  pid_t tid() const { return tid_.load(); }

 private:
  void run() {
    tid_ = current_tid();
    uint8_t buffer[4096];
    bool marker = false;
    while (!stop_.load(std::memory_order_relaxed)) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      for (ssize_t i = 0; i < n; ++i) {
        // The probe, A5 01, is answered with 5A and the count.
        if (marker && buffer[i] == 0x01) {
          const uint8_t reply[] = {0x5A, 0x00, static_cast<uint8_t>(kLeds)};
          (void)!::write(master_, reply, sizeof reply);
        }
        marker = buffer[i] == 0xA5;
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;
  char name_[128] = {};
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

class DroppingHidDevice final : public resource::controller::HidDevice {
 public:
  common::Status write(std::span<const uint8_t>) override { return {}; }
  common::Result<size_t> read(std::span<uint8_t>, int) override { return size_t{0}; }
  common::Status send_feature_report(std::span<const uint8_t>) override { return {}; }
  common::Result<size_t> get_feature_report(std::span<uint8_t>) override { return size_t{0}; }
};

uint64_t frames_written(manager::DeviceManager& devices, const std::string& port) {
  auto locked = devices.lock_devices();
  auto it = locked->find(port);
  if (it == locked->end() || !it->second.runner) return 0;
  return it->second.runner->status().frames_written.load();
}

bool wait_for(const std::function<bool()>& done) {
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One device kind: `attach` puts the device into the manager and gives its port, `detach` lets go
// of what attach started before the manager goes; `helpers` are the threads of the stand-in
// hardware, left out of the device's share.
struct Kind {
  std::string name;
  std::function<std::string(const std::shared_ptr<manager::DeviceManager>&,
                            const std::shared_ptr<events::EventEmitter>&)>
      attach;
  std::function<void()> detach = [] {};
  std::function<std::set<pid_t>()> helpers = [] { return std::set<pid_t>{}; };
};

void measure(const Kind& kind, double seconds, const std::filesystem::path& dir) {
  manager::DeviceManagerOptions options(dir / kind.name);
  options.catalog = bench_support::shipped_catalog();
  auto devices = std::make_shared<manager::DeviceManager>(std::move(options));
  // Core's own emitter; with no client it writes no frame.
  auto emitter = std::make_shared<server::broadcaster::Broadcaster>(server::kBroadcastCapacity);
  const auto before = sample_threads();
  struct Detach {
    const Kind& kind;
    ~Detach() { kind.detach(); }
  } detach{kind};
  const std::string port = kind.attach(devices, emitter);
  if (port.empty()) {
    std::printf("%-10s not measured: the device did not attach\n", kind.name.c_str());
    return;
  }
  if (auto set =
          manager::runner::set_scope_effect(*devices, manager::Scope{port, {}, {}}, "core.rainbow_wave", emitter);
      !set) {
    std::printf("%-10s not measured: %s\n", kind.name.c_str(), set.error().c_str());
    return;
  }
  if (!wait_for([&] { return frames_written(*devices, port) >= 60; })) {
    std::printf("%-10s not measured: no frames\n", kind.name.c_str());
    return;
  }

  Sleeper sleeper;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::set<pid_t> left_out = kind.helpers();
  left_out.insert(sleeper.tid());
  double lowest = 100;
  for (int window = 0; window < kWindows; ++window) {
    const auto threads0 = sample_threads();
    const double cpu0 = bench_cpu::process_seconds();
    const uint64_t allocations0 = bench_alloc::allocations();
    const uint64_t frames0 = frames_written(*devices, port);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = bench_cpu::process_seconds() - cpu0;
    const uint64_t allocations = bench_alloc::allocations() - allocations0;
    const uint64_t frames = frames_written(*devices, port) - frames0;
    const auto threads1 = sample_threads();

    double left_out_cpu = 0;
    double sleeper_cpu = 0;
    uint64_t sleeper_wakeups = 0;
    std::vector<std::string> per_thread;
    for (const auto& [tid, after] : threads1) {
      auto was = threads0.find(tid);
      if (was == threads0.end()) continue;
      const double used = after.cpu_seconds - was->second.cpu_seconds;
      const uint64_t woke = after.wakeups - was->second.wakeups;
      if (tid == sleeper.tid()) {
        sleeper_cpu = used;
        sleeper_wakeups = woke;
      }
      if (left_out.count(tid) > 0) {
        left_out_cpu += used;
        continue;
      }
      if (before.count(tid) > 0 || tid == current_tid()) continue;
      char line[160];
      std::snprintf(line, sizeof line, "    thread %-16s %6.3f %%  %6.1f wake-ups/s", after.name.c_str(),
                    100 * used / wall, static_cast<double>(woke) / wall);
      per_thread.emplace_back(line);
    }
    const double device_share = 100 * (cpu - left_out_cpu) / wall;
    const double sleeper_share = 100 * sleeper_cpu / wall;
    lowest = std::min(lowest, device_share - sleeper_share);
    std::printf(
        "%-10s device %6.3f %%  sleeper %6.3f %% (%.1f wake-ups/s)  difference %6.3f %%  %5.1f fps  "
        "%.1f allocs/frame\n",
        kind.name.c_str(), device_share, sleeper_share, static_cast<double>(sleeper_wakeups) / wall,
        device_share - sleeper_share, static_cast<double>(frames) / wall,
        frames > 0 ? static_cast<double>(allocations) / static_cast<double>(frames) : 0.0);
    for (const auto& line : per_thread) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  std::printf("%-10s lowest difference of %d windows: %.3f %% of a core\n", kind.name.c_str(), kWindows, lowest);
}

const char* kExtensionScript = R"(
local seen = 0
function on_device_frame(port, frames)
  seen = frames.strip[1]
end
ext.register_device({ controller_port = "bench-extension", outputs = { { id = "strip", leds_count = 60 } } })
return {}
)";

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string only = argc > 2 ? argv[2] : "";
  const auto dir = std::filesystem::temp_directory_path() / ("device_floor_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  DrainingStrip strip;
  std::unique_ptr<plugin::extension::ExtensionManager> extensions;
  std::vector<Kind> kinds;
  kinds.push_back(
      {"serial",
       [&](const std::shared_ptr<manager::DeviceManager>& devices, const auto&) -> std::string {
         if (!strip.ok()) return {};
         manager::inventory::DiscoveredPort port{manager::inventory::DiscoveredPort::Kind::Serial, strip.path()};
         auto outcome =
             plugin::controller::runtime::create_lua_controller(bench_support::serial_strip_plugin(), port, {});
         auto* created = std::get_if<std::unique_ptr<plugin::controller::runtime::LuaController>>(&outcome);
         if (created == nullptr) return {};
         auto attached =
             manager::devices::attach_controller(*devices, std::move(*created), manager::CandidateKind::Probed);
         return attached ? attached->port : std::string();
       },
       [] {}, [&] { return std::set<pid_t>{strip.tid()}; }});
  kinds.push_back({"extension",
                   [&](const std::shared_ptr<manager::DeviceManager>& devices,
                       const std::shared_ptr<events::EventEmitter>& emitter) -> std::string {
                     const auto plugin_dir = dir / "plugins" / "bench.extension";
                     std::filesystem::create_directories(plugin_dir);
                     std::ofstream(plugin_dir / "manifest.json")
                         << R"({"id":"bench.extension","version":"1.0.0","name":"Bench","publisher":"p",)"
                         << R"("type":"extension","language":"lua","entry":"init.lua"})";
                     std::ofstream(plugin_dir / "init.lua") << kExtensionScript;
                     auto scanned = plugin::core::scan::read_plugin(plugin_dir, plugin_dir / "manifest.json");
                     if (!scanned) return {};
                     plugin::extension::registry::load_extension_manifests({*scanned}, true);
                     plugin::core::enabled::replace_extension_map({});
                     extensions = std::make_unique<plugin::extension::ExtensionManager>(devices, emitter);
                     extensions->start_extension_by_id("bench.extension");
                     if (!wait_for([&] { return devices->lock_devices()->count("bench-extension") > 0; })) return {};
                     return "bench-extension";
                   },
                   [&] { extensions.reset(); }});
  kinds.push_back({"drgb", [](const std::shared_ptr<manager::DeviceManager>& devices, const auto&) -> std::string {
                     namespace drgb = resource::controller::drgb_hid;
                     auto model = drgb::find_model(0x2486, 0x1211);
                     if (!model) return {};
                     auto controller = std::make_unique<drgb::DrgbHidController>(
                         "SN", "/dev/hidraw-bench", *model, std::make_unique<DroppingHidDevice>(),
                         std::make_shared<common::SteadyClock>());
                     auto attached = manager::devices::attach_controller(*devices, std::move(controller),
                                                                         manager::CandidateKind::Probed);
                     return attached ? attached->port : std::string();
                   }});

  std::printf("one device of %u LEDs on the rainbow wave, no client, %.0f s each\n", kLeds, seconds);
  for (const auto& kind : kinds) {
    if (!only.empty() && kind.name != only) continue;
    measure(kind, seconds, dir);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
