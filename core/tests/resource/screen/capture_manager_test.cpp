#include "resource/screen/capture_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "resource/screen/display_capture.h"
#include "resource/screen/x11/xcb_capture.h"
#include "support/capture_log.h"
#include "support/capture_servers.h"
#include "support/eventually.h"
#include "support/threads.h"

namespace resource::screen {
namespace {

using manager::ScreenRegion;
using namespace std::chrono_literals;

// What the fake capturers of one test share, written by the capture thread and read by the test:
// how many were made, destroyed and grabbed, on which threads they grabbed, the colour they show,
// whether they report their screen lost, and whether a grab waits until the test lets it go.
struct FakeScreen {
  std::atomic<int> made{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> grabs{0};
  std::atomic<uint32_t> rgb{0x112233};
  std::atomic<bool> lost{false};
  std::mutex mutex;
  std::condition_variable released;
  bool hold = false;
  int held = 0;  // grabs waiting for the test to let them go
  std::set<std::thread::id> grab_threads;
  std::optional<CaptureError> make_error;
  std::vector<std::tuple<CaptureMethod, uint64_t, uint32_t>> requests;

  void set_hold(bool on) {
    {
      std::lock_guard lock(mutex);
      hold = on;
    }
    released.notify_all();
  }
};

class FakeCapturer : public Capturer {
 public:
  explicit FakeCapturer(FakeScreen& screen) : screen_(screen) {}
  ~FakeCapturer() override { ++screen_.destroyed; }

 protected:
  CaptureResult<bool> grab() override {
    {
      std::unique_lock lock(screen_.mutex);
      screen_.grab_threads.insert(std::this_thread::get_id());
      ++screen_.held;
      screen_.released.wait(lock, [this] { return !screen_.hold; });
      --screen_.held;
    }
    ++screen_.grabs;
    if (screen_.lost) return CaptureError::invalid_state("lost");
    const uint32_t rgb = screen_.rgb;
    pixel_ = {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb >> 16), 255};
    return true;
  }
  CapturedFrame frame() const override { return {pixel_.data(), 4, 4, 1, 1, 1, 1}; }

 private:
  FakeScreen& screen_;
  std::array<uint8_t, 4> pixel_{};
};

CaptureManagerOptions fake_options(FakeScreen& screen, std::string display = {}) {
  CaptureManagerOptions options;
  options.display = std::move(display);
  options.make_capturer = [&screen](CaptureMethod method, uint64_t index,
                                    uint32_t budget) -> CaptureResult<std::unique_ptr<Capturer>> {
    std::lock_guard lock(screen.mutex);
    screen.requests.emplace_back(method, index, budget);
    if (screen.make_error) return *screen.make_error;
    ++screen.made;
    return std::unique_ptr<Capturer>(std::make_unique<FakeCapturer>(screen));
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

using test_support::eventually;

// Captures until a frame arrives whose first sample is `rgb` (any frame when none is given); the
// last result.
common::Result<bool> capture_until(ScreenCaptureHandle& handle, SampleRequest& request,
                                   std::optional<uint32_t> rgb = std::nullopt) {
  common::Result<bool> last = false;
  eventually([&] {
    last = handle.capture_frame(request);
    return last && *last && (!rgb || request.samples[0] == *rgb);
  });
  return last;
}

// Captures until one fails; its error text (empty when none failed).
std::string capture_until_error(ScreenCaptureHandle& handle, SampleRequest& request) {
  std::string error;
  eventually([&] {
    auto result = handle.capture_frame(request);
    if (!result) error = result.error();
    return !result;
  });
  return error;
}

// Whether this process comes to have `count` capture threads.
bool capture_threads_become(size_t count) { return test_support::threads_become(getpid(), "screen-capture", count); }

class CaptureManagerTest : public ::testing::Test {
 protected:
  FakeScreen screen_;
  std::shared_ptr<CaptureSettings> settings_ = std::make_shared<CaptureSettings>();
  CaptureManager manager_{settings_, fake_options(screen_)};
};

TEST_F(CaptureManagerTest, HandlesOfOneDisplayShareOneCaptureThreadUntilTheLastRelease) {
  auto a = manager_.acquire_capturer(0);
  auto b = manager_.acquire_capturer(0);
  auto other = manager_.acquire_capturer(1);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(screen_.made, 2);
  EXPECT_EQ(manager_.references(0, CaptureMethod::Dxgi), 2u);
  EXPECT_TRUE(capture_threads_become(2));
  a->reset();
  EXPECT_EQ(manager_.references(0, CaptureMethod::Dxgi), 1u);
  b->reset();
  // The last release stops the display's thread and frees its capturer before it returns.
  EXPECT_EQ(manager_.references(0, CaptureMethod::Dxgi), 0u);
  EXPECT_EQ(manager_.capturer_count(), 1u);
  EXPECT_EQ(screen_.destroyed, 1);
  EXPECT_TRUE(capture_threads_become(1));
  other->reset();
  EXPECT_TRUE(capture_threads_become(0));
  const int grabs = screen_.grabs;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(screen_.grabs, grabs);
}

// Two devices' frame threads reading one display 60 times a second: the display's own thread
// grabs, at most once an interval of the capture rate, and both readers see its frames.
TEST_F(CaptureManagerTest, TwoReadersShareTheGrabsOfTheDisplaysThread) {
  const auto start = std::chrono::steady_clock::now();
  auto a = manager_.acquire_capturer(0);
  auto b = manager_.acquire_capturer(0);
  ASSERT_TRUE(a && b);
  std::atomic<bool> stop{false};
  std::mutex seen_mutex;
  std::vector<std::thread::id> readers;
  std::vector<std::set<uint32_t>> seen(2);
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      {
        std::lock_guard lock(seen_mutex);
        readers.push_back(std::this_thread::get_id());
      }
      ScreenCaptureHandle& handle = r == 0 ? **a : **b;
      auto req = grid(1, 1);
      while (!stop) {
        auto delivered = handle.capture_frame(req);
        if (delivered && *delivered) {
          std::lock_guard lock(seen_mutex);
          seen[static_cast<size_t>(r)].insert(req.samples[0]);
        }
        std::this_thread::sleep_for(16ms);
      }
    });
  }
  for (uint32_t colour : {0x010203u, 0x040506u, 0x070809u}) {
    screen_.rgb = colour;
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(seen_mutex);
      return seen[0].count(colour) == 1 && seen[1].count(colour) == 1;
    })) << std::hex
        << colour;
  }
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 30 a second (the default rate) from the acquisition on; readers asking 60 times a second
  // add none.
  EXPECT_LE(screen_.grabs, static_cast<int>(elapsed * 30) + 2);
  std::lock_guard lock(screen_.mutex);
  for (auto id : readers) EXPECT_EQ(screen_.grab_threads.count(id), 0u);
}

TEST_F(CaptureManagerTest, AReaderNeverWaitsForAGrab) {
  auto handle = manager_.acquire_capturer(0);
  ASSERT_TRUE(handle);
  auto req = grid(1, 1);
  ASSERT_TRUE(*capture_until(**handle, req, 0x112233u));
  screen_.set_hold(true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(screen_.mutex);
    return screen_.grabs >= 1 && screen_.hold;
  }));
  // Whatever the grab in progress waits for, the reader gets the latest frame.
  screen_.rgb = 0x445566;
  auto reader = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) {
      if (!(*handle)->capture_frame(req)) return false;
    }
    return true;
  });
  const bool returned = reader.wait_for(test_support::kHangGuard) == std::future_status::ready;
  screen_.set_hold(false);
  ASSERT_TRUE(returned);
  EXPECT_TRUE(reader.get());
  EXPECT_EQ(req.samples[0], 0x112233u);
  EXPECT_TRUE(*capture_until(**handle, req, 0x445566u));
}

TEST_F(CaptureManagerTest, AFirstCaptureGetsTheDisplaysFirstGrab) {
  // The display's first grab is slow: the effect that just attached still gets its frame, or its
  // error, from its first capture, as it would from a grab of its own.
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "lost screen" : "screen");
    screen_.lost = lost;
    screen_.set_hold(true);
    auto handle = manager_.acquire_capturer(0);
    ASSERT_TRUE(handle);
    auto req = grid(1, 1);
    std::thread release([&] {
      std::this_thread::sleep_for(30ms);
      screen_.set_hold(false);
    });
    auto first = (*handle)->capture_frame(req);
    release.join();
    if (lost) {
      EXPECT_FALSE(first);
    } else {
      ASSERT_TRUE(first) << first.error();
      EXPECT_TRUE(*first);
      EXPECT_EQ(req.samples[0], 0x112233u);
    }
  }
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
  ASSERT_TRUE(*capture_until(**handle, req));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    int made = screen_.made;
    uint64_t generation = settings_->generation();
    step.change(*settings_);
    EXPECT_EQ(manager_.capturer_count(), step.drops ? 0u : 1u);
    EXPECT_EQ(settings_->generation(), generation + (step.drops ? 1 : 0));
    EXPECT_TRUE(capture_threads_become(step.drops ? 0 : 1));
    screen_.rgb = screen_.rgb + 1;
    ASSERT_TRUE(*capture_until(**handle, req, screen_.rgb.load()));
    EXPECT_EQ(screen_.made, made + (step.drops ? 1 : 0));
    EXPECT_EQ(manager_.references(0, settings_->method()), 1u);
    EXPECT_TRUE(capture_threads_become(1));
  }
  std::lock_guard lock(screen_.mutex);
  EXPECT_EQ(screen_.requests.back(), std::make_tuple(CaptureMethod::Gdi, uint64_t{0}, uint32_t{576}));
}

// A capturer that loses its screen is replaced on the display's thread; while the replacement
// loses it too, every holder gets the error, and once the screen is back they get its frames
// again without acquiring anew.
TEST_F(CaptureManagerTest, ALostScreenIsAnErrorForEveryHolderUntilItComesBack) {
  auto a = manager_.acquire_capturer(0);
  auto b = manager_.acquire_capturer(0);
  auto req_a = grid(1, 1);
  auto req_b = grid(1, 1);
  ASSERT_TRUE(*capture_until(**a, req_a));
  screen_.lost = true;
  EXPECT_EQ(capture_until_error(**a, req_a), "Screen capture invalid state: lost");
  EXPECT_EQ(capture_until_error(**b, req_b), "Screen capture invalid state: lost");
  EXPECT_GE(screen_.made, 2);
  EXPECT_EQ(manager_.references(0, CaptureMethod::Dxgi), 2u);
  screen_.lost = false;
  screen_.rgb = 0x0A0B0C;
  EXPECT_TRUE(*capture_until(**a, req_a, 0x0A0B0Cu));
  EXPECT_TRUE(*capture_until(**b, req_b, 0x0A0B0Cu));
}

TEST_F(CaptureManagerTest, CreationErrorsReachTheCallerAndInsertNothing) {
  screen_.make_error = CaptureError::unsupported("No X display");
  auto handle = manager_.acquire_capturer(0);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "Screen capture unsupported: No X display");
  EXPECT_EQ(manager_.capturer_count(), 0u);
  EXPECT_TRUE(capture_threads_become(0));
}

TEST_F(CaptureManagerTest, ScreenOffOrDimmedGivesBlackAndGrabsNothing) {
  for (uint8_t state : {kPowerOff, kPowerDimmed}) {
    auto handle = manager_.acquire_capturer(0);
    ASSERT_TRUE(handle);
    auto req = grid(3, 2);
    ASSERT_TRUE(*capture_until(**handle, req, 0x112233u));
    // The state changes while a grab is under way; that grab may still finish, none may follow it.
    screen_.set_hold(true);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(screen_.mutex);
      return screen_.held == 1;
    })) << "no grab began";
    manager_.power_state().store(state);
    const int before = screen_.grabs;
    screen_.set_hold(false);
    ASSERT_TRUE(eventually([&] { return screen_.grabs == before + 1; })) << "the grab under way never finished";
    int grabs = screen_.grabs;
    auto delivered = (*handle)->capture_frame(req);
    ASSERT_TRUE(delivered && *delivered) << int{state};
    EXPECT_EQ(req.samples, std::vector<uint32_t>(6, 0));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(screen_.grabs, grabs);
    manager_.power_state().store(kPowerOn);
    screen_.rgb = 0x112233 + state;
    EXPECT_TRUE(*capture_until(**handle, req, 0x112233u + state));
  }
}

size_t power_exits(const std::vector<test_support::CaptureLog::Entry>& entries) {
  return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.message == "[screen] power monitor exited" && !e.fields.at("err").empty();
  }));
}

// A source of the display's power whose connection the test breaks: every probe reports `state`
// until the source is lost, and stays lost (its connection is gone); opening fails while lost.
struct FakePower {
  std::atomic<uint8_t> state{kPowerOff};
  std::atomic<int> generation{0};  // bumped when the source is lost
  std::atomic<bool> down{false};
  std::atomic<int> opened{0};

  PowerProbeFactory factory() {
    return [this]() -> common::Result<std::unique_ptr<PowerProbe>> {
      if (down) return common::fail("cannot connect");
      ++opened;
      return std::unique_ptr<PowerProbe>(std::make_unique<Probe>(*this));
    };
  }

 private:
  class Probe final : public PowerProbe {
   public:
    explicit Probe(FakePower& power) : power_(power), generation_(power.generation) {}
    common::Result<uint8_t> poll() override {
      if (power_.generation != generation_) return common::fail("X server connection lost");
      return power_.state.load();
    }

   private:
    FakePower& power_;
    int generation_;
  };
};

// The power monitor loses its server while the screen is off: captures are not held black by the
// last state it saw, and a monitor started again follows the screen once its server is back.
TEST(PowerMonitor, ALostMonitorLeavesCapturesOnAndIsStartedAgain) {
  auto& log = test_support::capture_log();
  log.take_entries();
  FakeScreen screen;
  FakePower power;
  auto options = fake_options(screen);
  options.open_power_probe = power.factory();
  options.power_poll_interval = 5ms;
  options.power_restart_delay = 5ms;
  options.power_restart_max_delay = 20ms;
  CaptureManager manager(std::make_shared<CaptureSettings>(), std::move(options));
  auto handle = manager.acquire_capturer(0);
  ASSERT_TRUE(handle);
  auto req = grid(1, 1);
  // The first sample of a capture once it shows `rgb`, or of the last capture when it never did.
  auto shows = [&](uint32_t rgb) {
    EXPECT_TRUE(capture_until(**handle, req, rgb).ok());
    return req.samples[0];
  };
  ASSERT_EQ(shows(0), 0u) << "the screen is off: black";

  power.down = true;
  ++power.generation;
  ASSERT_EQ(shows(0x112233), 0x112233u) << "held black by a lost monitor";
  EXPECT_EQ(manager.power_state().load(), kPowerUnknown);

  power.down = false;
  ASSERT_EQ(shows(0), 0u) << "the monitor was not started again";
  EXPECT_GE(power.opened, 2);
  power.state = kPowerOn;
  EXPECT_EQ(shows(0x112233), 0x112233u);
  manager.shutdown();
  // One warning for the outage, however many attempts it took, and one line when it ended.
  auto entries = log.take_entries();
  EXPECT_EQ(power_exits(entries), 1u);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) { return e.message == "[screen] power monitor running again"; }),
            1);
}

// A capturer that tells of changes through a pipe, as the X capturers do through damage reports.
class SignallingCapturer : public Capturer {
 public:
  SignallingCapturer(int read_fd, std::atomic<int>& grabs, std::atomic<int>& asked, std::atomic<uint32_t>& rgb)
      : read_fd_(read_fd), grabs_(grabs), asked_(asked), rgb_(rgb) {}
  int change_fd() const override { return read_fd_; }
  bool change_pending() override {
    ++asked_;
    return drain();
  }

 protected:
  CaptureResult<bool> grab() override {
    drain();
    ++grabs_;
    const uint32_t rgb = rgb_;
    pixel_ = {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb >> 16), 255};
    return true;
  }
  CapturedFrame frame() const override { return {pixel_.data(), 4, 4, 1, 1, 1, 1}; }

 private:
  bool drain() {
    char bytes[16];
    bool any = false;
    while (read(read_fd_, bytes, sizeof bytes) > 0) any = true;
    return any;
  }
  int read_fd_;
  std::atomic<int>& grabs_;
  std::atomic<int>& asked_;
  std::atomic<uint32_t>& rgb_;
  std::array<uint8_t, 4> pixel_{};
};

// An unchanged screen costs the display's thread nothing: after its first grab it sleeps until
// the capturer reports a change, which it then grabs at once.
TEST(DisplayCaptureTest, AStillScreenIsNotAskedAgainUntilItReportsAChange) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::atomic<int> grabs{0}, asked{0};
  std::atomic<uint32_t> rgb{0x102030};
  DisplayCapture::Options options;
  options.remake = [] { return CaptureResult<std::unique_ptr<Capturer>>(CaptureError::unsupported("none")); };
  options.fps = [] { return uint8_t{60}; };
  {
    DisplayCapture capture(std::make_unique<SignallingCapturer>(fds[0], grabs, asked, rgb), options);
    ASSERT_TRUE(eventually([&] { return capture.latest().frame != nullptr; }));
    // Six intervals at 60 a second: the thread asked once and then slept.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(grabs, 1);
    EXPECT_LE(asked, 1);
    rgb = 0x405060;
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_TRUE(eventually([&] {
      auto latest = capture.latest();
      return latest.frame && latest.frame->pixels[2] == 0x40 && latest.frame->sequence == 2;
    }));
    EXPECT_EQ(grabs, 2);
  }
  close(fds[0]);
  close(fds[1]);
}

// --- against a real X server ---

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kYellow = 0xFFFF00;
constexpr uint32_t kCyan = 0x00FFFF, kMagenta = 0xFF00FF, kWhite = 0xFFFFFF, kGrey = 0x808080;

class XvfbCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_STARTED(x_.not_started());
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
  CaptureManagerOptions options() {
    CaptureManagerOptions o;
    o.display = x_.display();
    return o;
  }

  // Without a cursor: one drawn in software is put back after every image request, which the
  // server reports as damage, so every due capture would grab again.
  test_support::XvfbServer x_{"1920x1080x24", {"-nocursor"}};
  std::shared_ptr<CaptureSettings> settings_ = std::make_shared<CaptureSettings>();
};

TEST_F(XvfbCaptureTest, ListsTheActiveMonitorsInServerOrder) {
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
        auto delivered = capture_until(**handle, req);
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
  REQUIRE_STARTED(x.not_started());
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

// A screen of rectangles whose edges fall inside the blocks that shrink to one pixel: each pixel
// of a shrunk frame is the mean colour of its block, whether the server or Core picks the lattice,
// on monitors with and without an offset. The edges lie on multiples of 4 pixels, so the lattice
// (every 4th pixel of a 32-pixel block, every 2nd of a 16-pixel one) weighs each colour by its
// exact area; the tolerance is the rounding of the mean.
TEST(ShrunkCapture, EachPixelIsTheMeanColourOfItsBlock) {
  test_support::XvfbServer x("1920x1080x24", {"-nocursor"});
  REQUIRE_STARTED(x.not_started());
  constexpr int kWidth = 276, kHeight = 156;
  auto colour_at = [](uint32_t px, uint32_t py) {
    const uint32_t c = px / kWidth, r = py / kHeight;
    return (((c * 40 + 20) & 0xFF) << 16) | (((r * 45 + 30) & 0xFF) << 8) | (((c + r) * 29 + 7) & 0xFF);
  };
  for (int c = 0; c * kWidth < 1920; ++c) {
    for (int r = 0; r * kHeight < 1080; ++r) {
      x.fill(static_cast<int16_t>(c * kWidth), static_cast<int16_t>(r * kHeight), kWidth, kHeight,
             colour_at(static_cast<uint32_t>(c * kWidth), static_cast<uint32_t>(r * kHeight)));
    }
  }
  struct Area {
    int16_t x, y;
    uint16_t width, height;
  };
  const std::vector<Area> areas = {{0, 0, 1920, 1080}, {960, 0, 960, 1080}, {400, 200, 800, 600}};
  for (size_t i = 1; i < areas.size(); ++i) {
    const Area& a = areas[i];
    x.add_monitor(fmt::format("M{}", i), a.x, a.y, a.width, a.height, 0, 0);
  }
  for (x11::Shrink shrink : {x11::Shrink::ServerLattice, x11::Shrink::ClientLattice}) {
    // Xvfb's own monitor of the whole screen comes after the added ones.
    for (size_t index = 0; index < areas.size(); ++index) {
      const Area& area = areas[(index + 1) % areas.size()];
      SCOPED_TRACE(
          fmt::format("{} lattice, monitor {}", shrink == x11::Shrink::ServerLattice ? "server" : "client", index));
      auto made = x11::make_shm_capturer(x.display(), index, 2304, shrink);
      ASSERT_TRUE(made) << made.error().text();
      auto frame = (*made)->next_frame(30, std::chrono::steady_clock::now());
      ASSERT_TRUE(frame) << frame.error().text();
      ASSERT_EQ(frame->source_width, area.width);
      const TargetSize target = target_size(area.width, area.height, 2304);
      ASSERT_EQ(frame->width, target.width);
      ASSERT_EQ(frame->height, target.height);
      const uint32_t bw = area.width / target.width, bh = area.height / target.height;
      int wrong = 0;
      for (uint32_t ty = 0; ty < target.height; ++ty) {
        for (uint32_t tx = 0; tx < target.width; ++tx) {
          uint64_t sum[3] = {0, 0, 0};
          for (uint32_t py = 0; py < bh; ++py) {
            for (uint32_t px = 0; px < bw; ++px) {
              const uint32_t rgb = colour_at(area.x + tx * bw + px, area.y + ty * bh + py);
              for (int ch = 0; ch < 3; ++ch) sum[ch] += (rgb >> (16 - 8 * ch)) & 0xFF;
            }
          }
          const uint8_t* got = frame->pixels + ty * frame->row_pitch + tx * 4;
          for (int ch = 0; ch < 3; ++ch) {
            const double mean = static_cast<double>(sum[ch]) / (bw * bh);
            const int value = got[2 - ch];
            if (std::abs(value - mean) > 1.0 && wrong++ < 5) {
              ADD_FAILURE() << "block " << tx << "," << ty << " channel " << ch << ": " << value << " for mean "
                            << mean;
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST_F(XvfbCaptureTest, BeyondTheMonitorsGetImageTakesTheWholeScreenAndShmRefuses) {
  settings_->set_method(CaptureMethod::Gdi);
  CaptureManager manager(settings_, options());
  auto whole = manager.acquire_capturer(7);
  ASSERT_TRUE(whole) << whole.error();
  auto req = grid(4, 2, 7);
  ASSERT_TRUE(*capture_until(**whole, req));
  EXPECT_EQ(req.samples, (std::vector<uint32_t>{kRed, kGreen, kCyan, kMagenta, kBlue, kYellow, kWhite, kGrey}));
  settings_->set_method(CaptureMethod::Dxgi);
  auto refused = manager.acquire_capturer(7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Screen capture invalid state: No monitor found for capture");
}

TEST_F(XvfbCaptureTest, AMethodChangeMovesAHeldHandleToTheNewMethodsCapturer) {
  CaptureManager manager(settings_, options());
  auto handle = manager.acquire_capturer(0);
  ASSERT_TRUE(handle);
  auto req = grid(1, 1);
  ASSERT_TRUE(*capture_until(**handle, req));
  EXPECT_EQ(manager.references(0, CaptureMethod::Dxgi), 1u);
  settings_->set_method(CaptureMethod::Gdi);
  x_.fill(0, 0, 960, 1080, kMagenta);
  ASSERT_TRUE(*capture_until(**handle, req, kMagenta));
  EXPECT_EQ(req.samples[0], kMagenta);
  EXPECT_EQ(manager.references(0, CaptureMethod::Dxgi), 0u);
  EXPECT_EQ(manager.references(0, CaptureMethod::Gdi), 1u);
  handle->reset();
  EXPECT_EQ(manager.capturer_count(), 0u);
}

TEST_F(XvfbCaptureTest, BlackFramesHaveTheDisplaysTargetSize) {
  FakeScreen screen;
  CaptureManager manager(settings_, fake_options(screen, x_.display()));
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

TEST_F(XvfbCaptureTest, WithoutDpmsTwoFirstCapturesStartOneMonitorThatWarnsOnce) {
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
  ASSERT_TRUE(*capture_until(**handle, req));
  EXPECT_NE(req.samples[0], 0u);
}

// X servers that are stopped and started again take numbers from a range of their own, so that no
// server another test starts takes the number meanwhile.
class XvfbRestartTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_STARTED(x_.not_started()); }
  CaptureManagerOptions options() {
    CaptureManagerOptions o;
    o.display = x_.display();
    return o;
  }
  test_support::XvfbServer x_{"1920x1080x24", {}, 600 + static_cast<int>(getpid() % 64) * 64};
  CaptureManager manager_{std::make_shared<CaptureSettings>(), options()};
};

// A server that goes away is an error for the holders of its display, not the end of the
// process; once a server answers on that display again, the same handle captures its screen.
TEST_F(XvfbRestartTest, ALostServerIsAnErrorUntilItIsBack) {
  x_.fill(0, 0, 1920, 1080, kRed);
  auto handle = manager_.acquire_capturer(0);
  ASSERT_TRUE(handle);
  auto req = grid(1, 1);
  ASSERT_TRUE(*capture_until(**handle, req, kRed));
  x_.stop();
  const std::string failed = capture_until_error(**handle, req);
  EXPECT_EQ(failed.rfind("Screen capture OS error (xcb_connect)", 0), 0u) << failed;
  EXPECT_TRUE(capture_threads_become(1));
  ASSERT_TRUE(x_.restart()) << x_.not_started()->reason;
  x_.fill(0, 0, 1920, 1080, kBlue);
  EXPECT_TRUE(*capture_until(**handle, req, kBlue));
}

TEST_F(XvfbRestartTest, ALostServerListsNoDisplays) {
  ASSERT_TRUE(manager_.enumerate_displays());
  x_.stop();
  EXPECT_FALSE(manager_.enumerate_displays());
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
