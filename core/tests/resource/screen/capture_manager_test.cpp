#include "resource/screen/capture_manager.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "resource/screen/x11/xcb_capture.h"
#include "support/capture_log.h"
#include "support/capture_servers.h"

namespace resource::screen {
namespace {

using manager::ScreenRegion;
using namespace std::chrono_literals;

// What the fake capturers of one test share: how many were made and grabbed, the colour they
// show and whether they report their screen lost.
struct FakeScreen {
  int made = 0;
  int grabs = 0;
  uint32_t rgb = 0x112233;
  bool lost = false;
  std::optional<CaptureError> make_error;
  std::vector<std::tuple<CaptureMethod, uint64_t, uint32_t>> requests;
};

class FakeCapturer : public Capturer {
 public:
  FakeCapturer(FakeScreen& screen, int serial) : screen_(screen), serial_(serial) {}
  int serial() const { return serial_; }

 protected:
  CaptureResult<bool> grab() override {
    ++screen_.grabs;
    if (screen_.lost) return CaptureError::invalid_state("lost");
    pixel_ = {static_cast<uint8_t>(screen_.rgb), static_cast<uint8_t>(screen_.rgb >> 8),
              static_cast<uint8_t>(screen_.rgb >> 16), 255};
    return true;
  }
  CapturedFrame frame() const override { return {pixel_.data(), 4, 4, 1, 1, 1, 1}; }

 private:
  FakeScreen& screen_;
  int serial_;
  std::array<uint8_t, 4> pixel_{};
};

struct ManualClock {
  std::chrono::steady_clock::time_point now{};
};

CaptureManagerOptions fake_options(FakeScreen& screen, ManualClock& clock, std::string display = {}) {
  CaptureManagerOptions options;
  options.display = std::move(display);
  options.now = [&clock] { return clock.now; };
  options.make_capturer = [&screen](CaptureMethod method, uint64_t index,
                                    uint32_t budget) -> CaptureResult<std::unique_ptr<Capturer>> {
    screen.requests.emplace_back(method, index, budget);
    if (screen.make_error) return *screen.make_error;
    return std::unique_ptr<Capturer>(std::make_unique<FakeCapturer>(screen, ++screen.made));
  };
  return options;
}

SampleRequest grid(uint32_t columns, uint32_t rows, uint64_t display = 0) {
  SampleRequest out;
  out.columns = columns;
  out.rows = rows;
  out.display_index = display;
  out.samples.assign(size_t{columns} * rows, 0xDEAD);
  return out;
}

class CaptureManagerTest : public ::testing::Test {
 protected:
  FakeScreen screen_;
  ManualClock clock_;
  std::shared_ptr<CaptureSettings> settings_ = std::make_shared<CaptureSettings>();
  CaptureManager manager_{settings_, fake_options(screen_, clock_)};
};

TEST_F(CaptureManagerTest, HandlesOfOneDisplayShareOneCapturerUntilTheLastRelease) {
  auto a = manager_.acquire_capturer(0);
  auto b = manager_.acquire_capturer(0);
  auto other = manager_.acquire_capturer(1);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(screen_.made, 2);
  EXPECT_EQ(manager_.references(0, CaptureMethod::Dxgi), 2u);
  a->reset();
  EXPECT_EQ(manager_.references(0, CaptureMethod::Dxgi), 1u);
  b->reset();
  EXPECT_EQ(manager_.references(0, CaptureMethod::Dxgi), 0u);
  EXPECT_EQ(manager_.capturer_count(), 1u);
}

TEST_F(CaptureManagerTest, SharedCapturerSharesItsRateGate) {
  auto a = manager_.acquire_capturer(0);
  auto b = manager_.acquire_capturer(0);
  auto ra = grid(1, 1);
  auto rb = grid(1, 1);
  ASSERT_TRUE(*(*a)->capture_frame(ra));
  screen_.rgb = 0x445566;
  // Within 1/30 s of a's capture, b gets the same frame without a grab.
  clock_.now += 20ms;
  ASSERT_TRUE(*(*b)->capture_frame(rb));
  EXPECT_EQ(screen_.grabs, 1);
  EXPECT_EQ(rb.samples[0], 0x112233u);
  clock_.now += 20ms;
  ASSERT_TRUE(*(*b)->capture_frame(rb));
  EXPECT_EQ(screen_.grabs, 2);
  EXPECT_EQ(rb.samples[0], 0x445566u);
}

TEST_F(CaptureManagerTest, MethodOrBudgetChangeMovesHeldHandlesToANewCapturer) {
  struct Step {
    const char* what;
    std::function<void(CaptureSettings&)> change;
    bool drops;
  };
  std::vector<Step> steps = {
      {"same method again", [](CaptureSettings& s) { s.set_method(CaptureMethod::Dxgi); }, true},
      {"gdi", [](CaptureSettings& s) { s.set_method(CaptureMethod::Gdi); }, true},
      {"budget 576", [](CaptureSettings& s) { s.set_max_pixels(576); }, true},
      {"budget snapping to 576 again", [](CaptureSettings& s) { s.set_max_pixels(600); }, false},
  };
  auto handle = manager_.acquire_capturer(0);
  ASSERT_TRUE(handle);
  auto req = grid(1, 1);
  ASSERT_TRUE(*(*handle)->capture_frame(req));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    int made = screen_.made;
    uint64_t generation = settings_->generation();
    step.change(*settings_);
    EXPECT_EQ(manager_.capturer_count(), step.drops ? 0u : 1u);
    EXPECT_EQ(settings_->generation(), generation + (step.drops ? 1 : 0));
    screen_.rgb += 1;
    clock_.now += 1s;
    ASSERT_TRUE(*(*handle)->capture_frame(req));
    EXPECT_EQ(screen_.made, made + (step.drops ? 1 : 0));
    EXPECT_EQ(req.samples[0], screen_.rgb);
    EXPECT_EQ(manager_.references(0, settings_->method()), 1u);
  }
  EXPECT_EQ(screen_.requests.back(), std::make_tuple(CaptureMethod::Gdi, uint64_t{0}, uint32_t{576}));
}

TEST_F(CaptureManagerTest, ALostScreenReplacesTheSharedCapturerOnce) {
  auto a = manager_.acquire_capturer(0);
  auto b = manager_.acquire_capturer(0);
  auto req = grid(1, 1);
  ASSERT_TRUE(*(*a)->capture_frame(req));
  screen_.lost = true;
  clock_.now += 1s;
  // The capturer and its replacement both fail: the error comes back after one replacement.
  auto failed = (*a)->capture_frame(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Screen capture invalid state: lost");
  EXPECT_EQ(screen_.made, 2);
  EXPECT_EQ(manager_.capturer_count(), 0u);
  // Once the screen is back, the next capture makes a new capturer and samples it.
  screen_.lost = false;
  screen_.rgb = 0x0A0B0C;
  ASSERT_TRUE(*(*b)->capture_frame(req));
  EXPECT_EQ(screen_.made, 3);
  EXPECT_EQ(req.samples[0], 0x0A0B0Cu);
}

TEST_F(CaptureManagerTest, CreationErrorsReachTheCallerAndInsertNothing) {
  screen_.make_error = CaptureError::unsupported("No X display");
  auto handle = manager_.acquire_capturer(0);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "Screen capture unsupported: No X display");
  EXPECT_EQ(manager_.capturer_count(), 0u);
}

TEST_F(CaptureManagerTest, ScreenOffOrDimmedGivesBlackWithoutACapturer) {
  for (uint8_t state : {kPowerOff, kPowerDimmed}) {
    auto handle = manager_.acquire_capturer(0);
    ASSERT_TRUE(handle);
    manager_.power_state().store(state);
    int grabs = screen_.grabs;
    auto req = grid(3, 2);
    auto delivered = (*handle)->capture_frame(req);
    ASSERT_TRUE(delivered && *delivered) << int{state};
    EXPECT_EQ(req.samples, std::vector<uint32_t>(6, 0));
    EXPECT_EQ(screen_.grabs, grabs);
    manager_.power_state().store(kPowerOn);
    ASSERT_TRUE(*(*handle)->capture_frame(req));
    EXPECT_EQ(req.samples[0], 0x112233u);
  }
}

// --- against a real X server ---

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kYellow = 0xFFFF00;
constexpr uint32_t kCyan = 0x00FFFF, kMagenta = 0xFF00FF, kWhite = 0xFFFFFF, kGrey = 0x808080;

class XvfbCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.display().empty()) {
      x_.add_monitor("Left", 0, 0, 960, 1080, 254, 286);
      x_.add_monitor("Right", 960, 0, 960, 1080, 0, 0);
      // Each monitor in four quadrants of 480x540.
      uint32_t colours[] = {kRed, kGreen, kBlue, kYellow, kCyan, kMagenta, kWhite, kGrey};
      for (int m = 0; m < 2; ++m) {
        for (int q = 0; q < 4; ++q) {
          x_.fill(static_cast<int16_t>(m * 960 + (q % 2) * 480), static_cast<int16_t>((q / 2) * 540), 480, 540,
                  colours[m * 4 + q]);
        }
      }
    }
  }
  bool skip() {
    if (x_.display().empty()) {
      if (x_.skip_reason() == "Xvfb is not installed") return true;
      ADD_FAILURE() << x_.skip_reason();
      return true;
    }
    return false;
  }
  CaptureManagerOptions options() {
    CaptureManagerOptions o;
    o.display = x_.display();
    return o;
  }

  test_support::XvfbServer x_;
  std::shared_ptr<CaptureSettings> settings_ = std::make_shared<CaptureSettings>();
};

TEST_F(XvfbCaptureTest, ListsTheActiveMonitorsInServerOrder) {
  if (skip()) GTEST_SKIP() << x_.skip_reason();
  CaptureManager manager(settings_, options());
  auto displays = manager.enumerate_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 3u);  // the two added and Xvfb's own monitor of the whole screen
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : *displays) list.push_back(d.to_json());
  EXPECT_EQ(list[0].dump(),
            R"({"height":1080,"height_mm":286.0,"index":0,"is_hdr":false,"name":"Left","physical_height_mm":286.0,)"
            R"("physical_width_mm":254.0,"width":960,"width_mm":254.0})");
  EXPECT_EQ(list[1].dump(),
            R"({"height":1080,"height_mm":null,"index":1,"is_hdr":false,"name":"Right","physical_height_mm":null,)"
            R"("physical_width_mm":null,"width":960,"width_mm":null})");
  EXPECT_EQ(list[2]["width"], 1920);
  auto size = manager.find_display(1);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 960u);
  EXPECT_FALSE(manager.find_display(3));
}

TEST_F(XvfbCaptureTest, BothCapturersSampleThePaintedColoursOfEachMonitor) {
  if (skip()) GTEST_SKIP() << x_.skip_reason();
  for (CaptureMethod method : {CaptureMethod::Dxgi, CaptureMethod::Graphics, CaptureMethod::Gdi}) {
    settings_->set_method(method);
    for (uint32_t budget : {2304u, 0u}) {
      settings_->set_max_pixels(budget);
      CaptureManager manager(settings_, options());
      for (uint64_t monitor : {0, 1}) {
        SCOPED_TRACE(fmt::format("{} budget {} monitor {}", capture_method_name(method), budget, monitor));
        auto handle = manager.acquire_capturer(monitor);
        ASSERT_TRUE(handle) << handle.error();
        auto req = grid(2, 2, monitor);
        auto delivered = (*handle)->capture_frame(req);
        ASSERT_TRUE(delivered) << delivered.error();
        ASSERT_TRUE(*delivered);
        auto expected = monitor == 0 ? std::vector<uint32_t>{kRed, kGreen, kBlue, kYellow}
                                     : std::vector<uint32_t>{kCyan, kMagenta, kWhite, kGrey};
        EXPECT_EQ(req.samples, expected);
        const FrameCache* cache = handle_frame_cache(**handle);
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->width(), budget == 0 ? 960u : 30u);
        EXPECT_EQ(cache->height(), budget == 0 ? 1080u : 33u);
      }
    }
  }
}

// With the server's damage reports, a capture that falls due on an unchanged screen keeps the held
// frame; once the screen is painted, the next capture shows the new colours. The server draws no
// cursor: a cursor drawn in software is put back after every image request, which is damage too
// (such a server gets a grab at every due capture, as without the extension).
TEST(DamageCapture, OnlyAPaintedScreenIsGrabbedAgain) {
  test_support::XvfbServer x("1920x1080x24", {"-nocursor"});
  if (x.display().empty()) GTEST_SKIP() << x.skip_reason();
  x.fill(0, 0, 1920, 1080, 0x102030);
  uint32_t paint = 0x204060;
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "GetImage");
    auto made = shm ? x11::make_shm_capturer(x.display(), 0, 2304) : x11::make_get_image_capturer(x.display(), 0, 2304);
    ASSERT_TRUE(made) << made.error().text();
    Capturer& capturer = **made;
    auto t = std::chrono::steady_clock::now();
    auto first = capturer.next_frame(30, t);
    ASSERT_TRUE(first) << first.error().text();
    const uint64_t sequence = first->sequence;
    for (int i = 1; i <= 5; ++i) {
      auto again = capturer.next_frame(30, t + i * 100ms);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->sequence, sequence);
    }
    paint += 0x010101;
    x.fill(0, 0, 1920, 1080, paint);
    // The paint was done when fill() returned: the next capture that falls due shows it.
    auto after = capturer.next_frame(30, t + 600ms);
    ASSERT_TRUE(after);
    const uint8_t* px = after->pixels;
    EXPECT_NE(after->sequence, sequence);
    EXPECT_EQ((uint32_t{px[2]} << 16) | (uint32_t{px[1]} << 8) | px[0], paint);
  }
  // A server that went away is an error at the next due capture, not a still screen.
  auto made = x11::make_shm_capturer(x.display(), 0, 2304);
  ASSERT_TRUE(made) << made.error().text();
  auto t = std::chrono::steady_clock::now();
  ASSERT_TRUE((*made)->next_frame(30, t));
  x.stop();
  EXPECT_FALSE((*made)->next_frame(30, t + 100ms));
}

TEST_F(XvfbCaptureTest, BeyondTheMonitorsGetImageTakesTheWholeScreenAndShmRefuses) {
  if (skip()) GTEST_SKIP() << x_.skip_reason();
  settings_->set_method(CaptureMethod::Gdi);
  CaptureManager manager(settings_, options());
  auto whole = manager.acquire_capturer(7);
  ASSERT_TRUE(whole) << whole.error();
  auto req = grid(4, 2, 7);
  ASSERT_TRUE(*(*whole)->capture_frame(req));
  EXPECT_EQ(req.samples, (std::vector<uint32_t>{kRed, kGreen, kCyan, kMagenta, kBlue, kYellow, kWhite, kGrey}));
  settings_->set_method(CaptureMethod::Dxgi);
  auto refused = manager.acquire_capturer(7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Screen capture invalid state: No monitor found for capture");
}

TEST_F(XvfbCaptureTest, AMethodChangeMovesAHeldHandleToTheNewMethodsCapturer) {
  if (skip()) GTEST_SKIP() << x_.skip_reason();
  CaptureManager manager(settings_, options());
  auto handle = manager.acquire_capturer(0);
  ASSERT_TRUE(handle);
  auto req = grid(1, 1);
  ASSERT_TRUE(*(*handle)->capture_frame(req));
  EXPECT_EQ(manager.references(0, CaptureMethod::Dxgi), 1u);
  settings_->set_method(CaptureMethod::Gdi);
  x_.fill(0, 0, 960, 1080, kMagenta);
  ASSERT_TRUE(*(*handle)->capture_frame(req));
  EXPECT_EQ(req.samples[0], kMagenta);
  EXPECT_EQ(manager.references(0, CaptureMethod::Dxgi), 0u);
  EXPECT_EQ(manager.references(0, CaptureMethod::Gdi), 1u);
  handle->reset();
  EXPECT_EQ(manager.capturer_count(), 0u);
}

TEST_F(XvfbCaptureTest, BlackFramesHaveTheDisplaysTargetSize) {
  if (skip()) GTEST_SKIP() << x_.skip_reason();
  FakeScreen screen;
  ManualClock clock;
  CaptureManager manager(settings_, fake_options(screen, clock, x_.display()));
  manager.power_state().store(kPowerOff);
  struct Case {
    uint64_t display;
    uint32_t width, height;
  };
  for (auto c : {Case{0, 30, 33}, Case{2, 60, 33}}) {
    auto handle = manager.acquire_capturer(c.display);
    ASSERT_TRUE(handle);
    auto req = grid(2, 2, c.display);
    ASSERT_TRUE(*(*handle)->capture_frame(req));
    EXPECT_EQ(req.samples, std::vector<uint32_t>(4, 0));
    const FrameCache* cache = handle_frame_cache(**handle);
    EXPECT_EQ(cache->width(), c.width);
    EXPECT_EQ(cache->height(), c.height);
    EXPECT_EQ(cache->source_width(), c.display == 0 ? 960u : 1920u);
  }
  EXPECT_EQ(screen.grabs, 0);
}

size_t power_exits(const std::vector<test_support::CaptureLog::Entry>& entries) {
  return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.message == "[screen] power monitor exited" && !e.fields.at("err").empty();
  }));
}

TEST_F(XvfbCaptureTest, WithoutDpmsTwoFirstCapturesStartOneMonitorThatWarnsOnce) {
  if (skip()) GTEST_SKIP() << x_.skip_reason();
  auto& log = test_support::capture_log();
  log.take_entries();
  CaptureManager manager(settings_, options());
  EXPECT_FALSE(manager.power_monitor_started());
  std::vector<std::thread> threads;
  std::array<bool, 2> delivered{};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto handle = manager.acquire_capturer(static_cast<uint64_t>(i));
      auto req = grid(1, 1, static_cast<uint64_t>(i));
      delivered[static_cast<size_t>(i)] = handle && (*handle)->capture_frame(req).ok();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(manager.power_monitor_started());
  manager.shutdown();  // joins the monitor
  EXPECT_EQ(power_exits(log.take_entries()), 1u);
  EXPECT_EQ(manager.power_state().load(), kPowerUnknown);
  EXPECT_TRUE(delivered[0] && delivered[1]);
  // Captures go on, never blacked out.
  auto handle = manager.acquire_capturer(0);
  auto req = grid(1, 1);
  ASSERT_TRUE(*(*handle)->capture_frame(req));
  EXPECT_NE(req.samples[0], 0u);
}

TEST_F(XvfbCaptureTest, ALostServerIsAnErrorNotTheEndOfTheProcess) {
  if (skip()) GTEST_SKIP() << x_.skip_reason();
  ManualClock clock;
  auto o = options();
  o.now = [&clock] { return clock.now; };
  CaptureManager manager(settings_, std::move(o));
  auto handle = manager.acquire_capturer(0);
  ASSERT_TRUE(handle);
  auto req = grid(1, 1);
  ASSERT_TRUE(*(*handle)->capture_frame(req));
  x_.stop();
  clock.now += 1s;  // past the rate gate
  auto failed = (*handle)->capture_frame(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Screen capture OS error (xcb_connect)", 0), 0u) << failed.error();
  // Another test's X server may take the freed number meanwhile (its lock file says so); a display
  // that nobody serves must not list.
  const std::string number = x_.display().substr(x_.display().find(':') + 1);
  if (!std::filesystem::exists("/tmp/.X" + number + "-lock")) EXPECT_FALSE(manager.enumerate_displays());
}

TEST(NoDisplayCapture, ListsNothingAndRefusesCaptures) {
  auto settings = std::make_shared<CaptureSettings>();
  CaptureManager manager(settings, CaptureManagerOptions{});
  auto displays = manager.enumerate_displays();
  ASSERT_FALSE(displays);
  EXPECT_EQ(displays.error(), "Screen capture unsupported: No X display");
  EXPECT_FALSE(manager.find_display(0));
  auto handle = manager.acquire_capturer(0);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "Screen capture unsupported: No X display");
}

}  // namespace
}  // namespace resource::screen
