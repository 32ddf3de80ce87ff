// A serial LED strip driven through the device manager's frame runner, inside the test process:
// the test strip plugin on Core's end of a link, the strip's peer on the other. The link is a
// pseudo-terminal, or a socket pair standing in for a native USB port: the kernel reports a
// socket's output queue as it reports a CDC-ACM port's, where a pseudo-terminal reports none.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "manager/device_manager.h"
#include "manager/devices.h"
#include "manager/operations/scope.h"
#include "manager/runner/ops.h"
#include "manager/runner/runner.h"
#include "plugin/controller/controller_fixture.h"
#include "resource/controller/serial_port.h"
#include "support/capture_log.h"
#include "support/eventually.h"
#include "support/level_effect.h"
#include "support/strip_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using resource::controller::SerialPacing;
using test_support::StripPeer;

// Frames go to no client.
class QuietEmitter final : public events::EventEmitter {
 public:
  void emit(std::string_view, nlohmann::json) override {}
  void emit_written(std::string_view, size_t, const PayloadWriter&) override {}
};

std::vector<uint8_t> red(uint16_t leds, uint8_t level) {
  std::vector<uint8_t> colours;
  for (int i = 0; i < leds; ++i) colours.insert(colours.end(), {level, 0, 0});
  return colours;
}

// A strip at `baud` carries this many frames of `leds` LEDs a second (ten bits a byte, the
// frame's four bytes of header).
double baud_frames_per_second(uint16_t leds, uint32_t baud = 115'200) { return baud / 10.0 / (4.0 + leds * 3.0); }

struct StripOptions {
  uint16_t leds = 300;
  size_t reader_bytes_per_second = 0;  // 0: the strip reads as fast as bytes come
  StripPeer::Link link = StripPeer::Link::Pty;
  bool cdc_acm = false;  // the port is a native USB port
  uint32_t baud = 115'200;
  std::optional<int> write_timeout_ms;  // none: the plugin's own
};

class SerialStripTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // The runners stop, the controller goes (saying goodbye to the strip), then the strip.
  void stop() {
    watchdog_.reset();
    if (devices_) {
      auto devices = devices_->lock_devices();
      for (auto& [port, device] : *devices) manager::runner::stop_device_runner(device);
    }
    devices_.reset();
    strip_.reset();
  }

  // The strip with the test plugin on Core's end, the level effect showing level 1, and the
  // watchdog that restarts a runner whose write failed.
  void start(const StripOptions& options) {
    options_ = options;
    strip_ = std::make_unique<StripPeer>(options.leds, options.reader_bytes_per_second, options.link);
    ASSERT_TRUE(strip_->ok());
    const fs::path source = fs::path(TEST_PLUGINS_DIR) / "serial_strip";
    std::string script = test_support::read_file(source / "init.lua");
    if (options.link == StripPeer::Link::Socket) {
      // A socket has no input queue to flush.
      script.replace(script.find("device:clear_input()"), std::string("device:clear_input()").size(), "");
    }
    if (options.write_timeout_ms) {
      // The probe's read sets the port's time-out; a read after it sets this one.
      script.insert(script.rfind("return strip"),
                    fmt::format("local probe = strip.on_validate\n"
                                "function strip.on_validate() local found = probe() device:read(1, {}) return found "
                                "end\n",
                                *options.write_timeout_ms));
    }
    auto entry = test_support::controller_plugin(dir_.path() / "serial_strip", "test.serial_strip", script);
    entry.match.baud_rate = options.baud;

    manager::inventory::DiscoveredPort port{manager::inventory::DiscoveredPort::Kind::Serial,
                                            options.link == StripPeer::Link::Pty ? strip_->path() : "socket"};
    port.usb_cdc_acm = options.cdc_acm;
    plugin::controller::runtime::CreateOutcome outcome;
    if (options.link == StripPeer::Link::Pty) {
      outcome = plugin::controller::runtime::create_lua_controller(entry, port, {});
    } else {
      auto serial = resource::controller::SerialPort::adopt(
          common::UniqueFd(strip_->take_core_end()), options.baud, resource::controller::kDefaultSerialTimeout,
          options.cdc_acm ? SerialPacing::OutputQueue : SerialPacing::BaudRate);
      outcome = plugin::controller::runtime::create_lua_controller_on(
          entry, port, std::unique_ptr<resource::controller::SerialIo>(std::move(serial)), {});
    }
    auto controller = test_support::take_created(std::move(outcome));
    ASSERT_TRUE(controller);

    manager::DeviceManagerOptions manager_options(dir_.path() / "config");
    manager_options.catalog = std::make_shared<test_support::LevelCatalog>();
    devices_ = std::make_shared<manager::DeviceManager>(std::move(manager_options));
    auto attached =
        manager::devices::attach_controller(*devices_, std::move(controller), manager::CandidateKind::Probed);
    ASSERT_TRUE(attached);
    scope_ = manager::Scope{port.name, {}, {}};
    watchdog_ = std::make_unique<manager::runner::RunnerWatchdog>(devices_, emitter_);
    auto set = manager::runner::set_scope_effect(*devices_, scope_, "level", emitter_);
    ASSERT_TRUE(set.ok()) << set.error();
    show(1);
    ASSERT_TRUE(arrives(1, 0)) << "the strip never lit";
  }

  void show(uint8_t level) {
    auto updated = manager::operations::update_scope_effect_params(*devices_, scope_, {{"level", level}});
    ASSERT_TRUE(updated.ok()) << updated.error();
  }

  // When the first complete frame of `level` from frame number `from` on was read, waiting at
  // most `limit` for it.
  std::optional<Clock::time_point> arrives(uint8_t level, size_t from,
                                           std::chrono::milliseconds limit = test_support::kHangGuard) {
    const auto colours = red(options_.leds, level);
    std::optional<Clock::time_point> at;
    const auto deadline = Clock::now() + limit;
    while (!at && Clock::now() < deadline) {
      auto seen = strip_->seen();
      for (size_t i = from; i < seen.frames.size(); ++i) {
        if (seen.frames[i] == colours) {
          at = seen.frame_times[i];
          break;
        }
      }
      if (!at) std::this_thread::sleep_for(5ms);
    }
    return at;
  }

  size_t frames() { return strip_->seen().frames.size(); }

  test_support::TempDir dir_;
  StripOptions options_;
  // Declared before the manager: the strip's end stays open until the controllers are gone.
  std::unique_ptr<StripPeer> strip_;
  std::shared_ptr<events::EventEmitter> emitter_ = std::make_shared<QuietEmitter>();
  std::shared_ptr<manager::DeviceManager> devices_;
  std::unique_ptr<manager::runner::RunnerWatchdog> watchdog_;
  manager::Scope scope_;
};

// Stalled readers ----------------------------------------------------------------------------

struct Stall {
  int seconds;  // how long the strip stops reading
  // Shorter by this factor, over a link that fills and cuts a write that much sooner. 1: the
  // strip as it is sold (300 LEDs at 115,200 baud, the plugin's own write time-out).
  int scaled_down;
};

void PrintTo(const Stall& stall, std::ostream* out) {
  *out << stall.seconds << " s, scaled down " << stall.scaled_down << " times";
}

class StalledReaderTest : public SerialStripTest, public ::testing::WithParamInterface<Stall> {};

// The strip stops reading for a while: the link's buffer fills, a write is cut by its time-out
// and the runner ends and is restarted. When the strip reads again, the newest colours reach it,
// without a rescan (how soon is shown, not bounded).
TEST_P(StalledReaderTest, TheNewestColoursArriveSoonAfterTheReaderReturns) {
  auto& log = test_support::capture_log();
  // CORE_TEST_REAL_STALLS=1 runs every stall in real time, for the figures.
  const int scale = std::getenv("CORE_TEST_REAL_STALLS") != nullptr ? 1 : GetParam().scaled_down;
  StripOptions options;
  if (scale != 1) {
    // 3,004 bytes a frame at 2,000,000 baud: the link's buffer is full within a few frames.
    options.leds = 1000;
    options.baud = 2'000'000;
    options.write_timeout_ms = 50;
  }
  const auto stall = std::chrono::milliseconds(GetParam().seconds * 1000 / scale);
  ASSERT_NO_FATAL_FAILURE(start(options));
  log.take_entries();

  strip_->pause();
  const auto paused_at = Clock::now();
  // The stall cuts a write: the runner that wrote it ends. (On a slow machine the stall lasts
  // until then.)
  test_support::eventually([&] { return log.count("[runner] Controller update failed") > 0; }, test_support::kHangGuard,
                           5ms);
  auto entries = log.take_entries();
  auto failed = std::find_if(entries.begin(), entries.end(),
                             [](const auto& e) { return e.message == "[runner] Controller update failed"; });
  ASSERT_NE(failed, entries.end()) << "no write was cut during the stall";
  EXPECT_EQ(failed->fields.at("err"), "Connection timed out");
  // A colour that no frame in the full buffer holds.
  show(2);
  std::this_thread::sleep_until(paused_at + stall);
  const size_t before = frames();
  strip_->resume();
  const auto resumed_at = Clock::now();

  auto arrived = arrives(2, before);
  ASSERT_TRUE(arrived) << "no frame of the newest colour after the reader's return";
  std::cout << fmt::format("stall of {} ms: the newest colour arrived {} ms after the reader returned\n", stall.count(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(*arrived - resumed_at).count());
  // And it stays lit.
  const size_t after = frames();
  show(3);
  EXPECT_TRUE(arrives(3, after));
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledReaderTest, ::testing::Values(Stall{3, 1}, Stall{5, 10}, Stall{10, 10}),
                         [](const auto& info) {
                           return fmt::format("{}s{}", info.param.seconds, info.param.scaled_down == 1 ? "" : "Scaled");
                         });

// Native USB ports -----------------------------------------------------------------------------

// A native USB port moves data at USB speed whatever its baud rate: paced by the kernel's output
// queue alone, it carries 300 LEDs at the frame rate, where pacing by the baud rate holds a UART
// bridge to what its wire carries. At 9,600 baud a frame takes almost a second on the wire, so
// the two differ however slowly this machine renders frames.
TEST_F(SerialStripTest, ANativeUsbPortWithAFastReaderIsNotHeldToItsBaudRate) {
  for (const bool cdc_acm : {true, false}) {
    SCOPED_TRACE(cdc_acm ? "CDC-ACM" : "UART bridge");
    stop();
    StripOptions options;
    options.cdc_acm = cdc_acm;
    options.baud = 9'600;
    ASSERT_NO_FATAL_FAILURE(start(options));
    const auto window = 1500ms;
    const size_t first = frames();
    const auto from = Clock::now();
    std::this_thread::sleep_for(window);
    auto seen = strip_->seen();
    const auto counted = std::count_if(seen.frame_times.begin() + static_cast<long>(first), seen.frame_times.end(),
                                       [&](auto at) { return at >= from && at < from + window; });
    const double allowed = baud_frames_per_second(300, options.baud) * std::chrono::duration<double>(window).count();
    std::cout << fmt::format("{}: {} frames of 300 LEDs in {} ms ({:.1f} a second); baud pacing allows {:.1f}\n",
                             cdc_acm ? "CDC-ACM" : "UART bridge", counted, window.count(),
                             counted / std::chrono::duration<double>(window).count(), allowed);
    // The frame on the wire when the window opened, and one more at its end, may count.
    if (cdc_acm) {
      EXPECT_GT(counted, allowed + 2);
    } else {
      EXPECT_LE(counted, allowed + 2);
    }
  }
}

// A native USB port whose reader is slow: only one frame waits in the kernel's queue, so a colour
// change reaches the strip within two frames.
TEST_F(SerialStripTest, ANativeUsbPortWithASlowReaderShowsAChangeWithinTwoFrames) {
  // 904 bytes a frame read at 11,520 bytes a second: about 12.7 frames a second.
  StripOptions options;
  options.reader_bytes_per_second = 11'520;
  options.link = StripPeer::Link::Socket;
  options.cdc_acm = true;
  ASSERT_NO_FATAL_FAILURE(start(options));
  for (int change = 0; change < 6; ++change) {
    const auto level = static_cast<uint8_t>(10 + change);
    const size_t before = frames();
    show(level);
    auto arrived = arrives(level, before);
    ASSERT_TRUE(arrived) << "change " << change << " never arrived";
    auto seen = strip_->seen();
    const auto colours = red(300, level);
    const auto first = std::find(seen.frames.begin() + static_cast<long>(before), seen.frames.end(), colours);
    // The frame on the link when the change was made, and at most one more behind it.
    EXPECT_LE(first - (seen.frames.begin() + static_cast<long>(before)), 2) << "change " << change;
  }
}

}  // namespace
